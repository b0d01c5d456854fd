#pragma once

// The service's answer envelope read by the test clients: the result code and the data, each left
// as it was when the body is not an envelope.

#include <boost/json.hpp>
#include <cstdint>
#include <string>

namespace korvane::fakes {

inline void ReadAnswerEnvelope(const std::string& body, std::int64_t& code,
                               boost::json::value& data) {
  boost::system::error_code ec;
  boost::json::value envelope = boost::json::parse(body, ec);
  if (ec || !envelope.is_object()) return;
  if (const auto* c = envelope.get_object().if_contains("response_code"); c && c->is_number())
    code = c->to_number<std::int64_t>();
  if (const auto* d = envelope.get_object().if_contains("response_data")) data = *d;
}

}  // namespace korvane::fakes
