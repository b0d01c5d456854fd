// The guard every operator-authenticated endpoint runs before its own work, and the row each
// endpoint has in the one endpoint table (endpoint_table.cpp): its name, its handler, who may call
// it and how the guard treats it. The dispatcher builds the guard from the row (caller, role 5,
// clock 36) and hands it to the handler:
//
//   void TKorvaneMain::TradeOperation(TRequestGuard& guard, TRestResponse& response) {
//     auto body = guard.ReadRequest<TTradeRequest>();         // request record (73)
//     TKKMHold kkm = guard.TakeKKM(body.ofd_id);               // 17/69, blocked 62, bindings 72
//     ... the work on *kkm ...
//     kkm.Release(true);                                       // save and give back
//     BuildHttpResponse(guard.RequestID(), &response, answer, 200);
//   }
//
// Every failure is raised as the result code's exception, for the listener to answer. A register
// taken by TakeKKM and refused by a later step is given back unsaved before the failure is raised;
// after TakeKKM returns, the hold gives the register back unsaved when it goes out of scope
// unreleased (see exclusive_use.h). Endpoints that read single keys use RequestData() instead of
// ReadRequest; the request data is read (and logged) once, also when the PIN came from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cashregister/journal/cash_register_operator.h"
#include "foundation/core/json_mapper.h"
#include "foundation/core/result_codes.h"
#include "foundation/http/request_data.h"
#include "foundation/http/rest_server.h"
#include "service/registers/exclusive_use.h"

namespace korvane {

class TKorvaneMain;

// A set of roles (only 1..3 can be members: a stored role outside them never passes).
class TRoleSet {
 public:
  constexpr TRoleSet(std::initializer_list<TCashRegisterOperatorRole> roles) {
    for (auto r : roles)
      if (r >= lrAdministrator && r <= lrCashier) bits_ |= static_cast<std::uint8_t>(1u << r);
  }
  constexpr bool Has(TCashRegisterOperatorRole role) const noexcept {
    return role >= lrAdministrator && role <= lrCashier && (bits_ & (1u << role)) != 0;
  }

 private:
  std::uint8_t bits_ = 0;
};

inline constexpr TRoleSet kAdministrators{lrAdministrator};
inline constexpr TRoleSet kSeniors{lrAdministrator, lrSeniorCashier};
inline constexpr TRoleSet kAllRoles{lrAdministrator, lrSeniorCashier, lrCashier};

// How request data that is not JSON at all fails.
enum class TBodyRule : std::uint8_t {
  kInvalidFields,  // 2 (invalid_fields), as the listener gives it
  // 73 (source_object_deserialization_error), as not fitting the request record: the fiscal
  // endpoints and those reading one register's journal have it.
  kUnreadable,
};

struct TGuardOptions {
  bool check_clock = false;     // the clock must not be behind the journal (36)
  bool refuse_blocked = false;  // a register the OFD blocked is refused (62)
  bool bind_operator = false;   // the operator must be accepted by the register (72)
};

inline constexpr TGuardOptions kFiscal{true, true, true};
inline constexpr TGuardOptions kOnRegister{false, false, true};

class TRequestGuard;
// An endpoint's own work, run after the guard its row describes has passed; the request is the
// guard's.
using TGuardedHandler = void (TKorvaneMain::*)(TRequestGuard&, TRestResponse&);
// An endpoint anybody may call: no caller is looked for, no guard runs.
using TOpenHandler = void (TKorvaneMain::*)(TRestRequest&, TRestResponse&);

// One endpoint: its name, its handler, who may call it and how the guard treats it.
struct TEndpointRow {
  constexpr TEndpointRow(std::string_view n, TOpenHandler h) : name(n), open_handler(h), roles{} {}
  constexpr TEndpointRow(std::string_view n, TGuardedHandler h, TRoleSet r, TBodyRule b,
                         TGuardOptions o)
      : name(n), handler(h), roles(r), body(b), options(o) {}

  std::string_view name;
  TGuardedHandler handler = nullptr;    // null for an open endpoint
  TOpenHandler open_handler = nullptr;  // set only for an open endpoint
  TRoleSet roles;
  TBodyRule body = TBodyRule::kInvalidFields;
  TGuardOptions options;
};

// Every endpoint of the service, one row each (endpoint_table.cpp).
std::span<const TEndpointRow> EndpointTable();

// The row of a guarded endpoint by name (ASCII case ignored); std::invalid_argument for a name
// not in the table or an open endpoint, so a misspelt endpoint fails in its first test.
const TEndpointRow& EndpointRule(std::string_view endpoint);

class TRequestGuard {
 public:
  // Steps up to the clock: the access string, its operator, the role (5) and, where the rule asks
  // for it, the clock (36).
  TRequestGuard(TKorvaneMain& service, TRestRequest& request, const TEndpointRow& rule);
  TRequestGuard(TKorvaneMain& service, TRestRequest& request, std::string_view endpoint)
      : TRequestGuard(service, request, EndpointRule(endpoint)) {}

  TRestRequest& Request() const noexcept { return request_; }
  const TCashRegisterOperator& Operator() const noexcept { return operator_; }
  std::int64_t RequestID() const noexcept { return request_id_; }

  // The request data as JSON text; 2 when it is not JSON (73 where the rule says so), and 2 when
  // it holds more than a request may (RequestShape), before any tree of it is built.
  const std::string& RequestData();
  // 2 when the request data holds more than a request may; nothing for data that is not JSON.
  void CheckShape();
  // The request data read into the endpoint's request record; 73 when it cannot be.
  template <class T>
  T ReadRequest() {
    const std::string& data = RequestData();
    try {
      return FromJson<T>(data);
    } catch (const std::exception& e) {
      LogUnreadable(e);
      throw CreateResultError(rc::source_object_deserialization_error);
    }
  }
  // Where the rule makes an unreadable body 73, the error line naming what could not be read (the
  // key, in a record that is JSON) and the request it came with.
  void LogUnreadable(const std::exception& e) const;

  // The register for this request (GetKKM: 17, 19, 69), refused when blocked (62) or when it does
  // not accept the operator (72), as the rule says.
  TKKMHold TakeKKM(std::uint32_t ofd_id);

 private:
  TKorvaneMain& service_;
  TRestRequest& request_;
  const TEndpointRow& rule_;
  std::int64_t request_id_ = 0;
  TCashRegisterOperator operator_;
  // Read once; held by the request. Null when it is not JSON.
  const std::string* data_ = nullptr;
  bool data_read_ = false;
  TRequestShape shape_ = TRequestShape::within;
};

}  // namespace korvane
