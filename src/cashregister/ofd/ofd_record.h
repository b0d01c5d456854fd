// One OFD server a register can talk to, as the OFD directory holds it.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "foundation/core/result_codes.h"

namespace korvane {

struct TOfdRecord {
  std::string uid;
  std::string name;
  std::string host;  // Base64 text of the address; decoded only by the OFD link
  std::uint16_t port = 0;
  std::string vendorIdPrefix;
  std::string consumerAddress;
  TProxyRecord proxy;  // host, username and password as Base64 text
};
BOOST_DESCRIBE_STRUCT(TOfdRecord, (),
                      (uid, name, host, port, vendorIdPrefix, consumerAddress, proxy))

}  // namespace korvane
