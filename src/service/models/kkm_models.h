// The records the cash register management endpoints read and answer.
#pragma once

#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>

#include "cashregister/journal/cash_register.h"
#include "foundation/core/datetime.h"

namespace korvane {

struct TVersionRecord {
  std::string versionName;
  std::int32_t versionCode = 0;
};
BOOST_DESCRIBE_STRUCT(TVersionRecord, (), (versionName, versionCode))

struct TVersionRecordResponse {
  TVersionRecord current;
  TVersionRecord actual;  // the newest known version: nothing fills it
  TDateTime startTime;
  TDateTime currentTime;
};
BOOST_DESCRIBE_STRUCT(TVersionRecordResponse, (), (current, actual, startTime, currentTime))

struct TSimpleOFDRecord {
  std::string uid;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(TSimpleOFDRecord, (), (uid, name))

struct TVendorIdResponse {
  std::string vendor_id;
  TDateTime manufacture_date;
};
BOOST_DESCRIBE_STRUCT(TVendorIdResponse, (), (vendor_id, manufacture_date))

// The part of a register its owner sets. ofd_id is read wider than its 32 bits so that a number
// out of range is told apart from a body that does not fit the record.
struct TCashRegisterRequest {
  std::int64_t ofd_id = 0;
  std::uint32_t ofd_token = 0;  // 0 keeps the stored token
  std::string ofd_uid;          // taken for a new register, only validated for an existing one
  std::string local_name;
  bool use_software_vpn = false;
  TPrinterEntity printer;
  bool auto_withdraw_money = false;
  TVATCertificate vat_certificate;
  boost::json::value custom_data;
  TBindings bindings;  // ids of the operators bound to the register
};
BOOST_DESCRIBE_STRUCT(TCashRegisterRequest, (),
                      (ofd_id, ofd_token, ofd_uid, local_name, use_software_vpn, printer,
                       auto_withdraw_money, vat_certificate, custom_data, bindings))

}  // namespace korvane
