// The operator record: who works with the service, with which role, on which cash registers.
// Stored as JSON in the operators table; its storage methods belong to the service core.
#pragma once

#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

enum TCashRegisterOperatorRole : std::uint8_t {
  lrUnknown = 0,  // the caller is not identified
  lrAdministrator = 1,
  lrSeniorCashier = 2,
  lrCashier = 3,
};
BOOST_DESCRIBE_ENUM(TCashRegisterOperatorRole, lrUnknown, lrAdministrator, lrSeniorCashier,
                    lrCashier)

// Ids of the other side of a binding: register row ids on an operator, operator ids on a register.
using TBindings = std::vector<std::int64_t>;

struct TCashRegisterOperator {
  std::int64_t id = 0;  // the operator's row id; 0 before the first save
  std::string name;
  std::string access_pin;
  TCashRegisterOperatorRole role = lrUnknown;
  std::string email;
  std::int64_t owner_id = 0;       // the administrator who last saved it; 0 for the default one
  TBindings bindings;              // ids of the cash registers (their row ids) it is bound to
  boost::json::value custom_data;  // kept for the caller as it came; null when absent
};
BOOST_DESCRIBE_STRUCT(TCashRegisterOperator, (),
                      (id, name, access_pin, role, email, owner_id, bindings, custom_data))

}  // namespace korvane
