// HTTP dates: reading the Date header of a request, writing the Date field of an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane {

// Reads an HTTP date (IMF-fixdate, RFC 850 or asctime form) as UTC milliseconds since 1970.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n" for now, formatted once a second per thread.
std::string_view DateFieldLine();

}  // namespace korvane
