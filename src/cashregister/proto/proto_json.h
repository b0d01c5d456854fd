// The JSON form of protocol messages in fiscal answers: every non-repeated field under its name
// whether set or not (sub-messages as objects, unset scalars as 0, false or ""), every list under
// its name followed by "List", enumerations as numbers, money as {"bills", "coins"}, a key-value
// pair as {"key", "Value"}, and the ticket tax without tax_type and taxation_type. Text that is not
// valid UTF-8 (a QR payload may be raw bytes) is written with the bad sequences replaced.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "foundation/core/json_writer.h"

namespace korvane {

void WriteProtoJson(TJsonWriter& w, const google::protobuf::Message& m);
std::string ProtoToJson(const google::protobuf::Message& m, bool indent = false);

}  // namespace korvane
