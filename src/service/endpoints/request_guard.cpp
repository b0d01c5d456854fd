#include "service/endpoints/request_guard.h"

#include <stdexcept>

#include "foundation/core/utils.h"
#include "service/access/operators.h"
#include "service/core/korvane_main.h"

namespace korvane {

const TEndpointRow& EndpointRule(std::string_view endpoint) {
  for (const auto& row : EndpointTable())
    if (row.handler && EqualsIgnoreCase(row.name, endpoint)) return row;
  throw std::invalid_argument("no guard rule for endpoint " + std::string(endpoint));
}

TRequestGuard::TRequestGuard(TKorvaneMain& service, TRestRequest& request, const TEndpointRow& rule)
    : service_(service), request_(request), rule_(rule) {
  request_id_ = TBaseRestServer::EventTimestamp(request);
  std::string access = TBaseRestServer::GetAuthorizationString(request);
  if (access.empty()) {
    // The PIN may come in the request data; data that is not JSON gives none. Data nested deeper
    // than a request may is refused as such, never taken for data without a PIN; data beyond the
    // other bounds is refused once its caller is known, by the endpoint's read.
    try {
      RequestData();
    } catch (const std::exception&) {
      // Told below, or by the endpoint's own read.
    }
    if (shape_ == TRequestShape::too_deep) throw CreateResultError(rc::invalid_fields);
    try {
      if (data_) access = TKorvaneBase::AccessStringOf({}, *data_);
    } catch (const std::exception&) {
      access.clear();
    }
  }
  TKorvaneBase::TCallerReads reads;
  {
    // A guesser's address waits its turn before each check; beyond the queues it is refused
    // unchecked, with an answer that tells nothing about the PIN.
    TPinPenalty::TTicket ticket;
    if (!access.empty()) {
      ticket = service_.pin_penalty.Enter(request.RemoteIP());
      if (!ticket.Admitted()) throw EResultError::SlowedDown(ticket.Refusal());
    }
    reads = service_.ReadCaller(access, rule_.options.check_clock);
    operator_ = reads.op;
    service_.pin_penalty.Checked(request.RemoteIP(), access.empty(), operator_.id != 0);
  }
  if (!rule_.roles.Has(operator_.role)) throw CreateResultError(rc::invalid_access_code);
  if (rule_.options.check_clock &&
      !(reads.clock_correct ? *reads.clock_correct : service_.IsCorrectInternalDateTime()))
    throw CreateResultError(rc::invalid_local_date);
}

const std::string& TRequestGuard::RequestData() {
  if (!data_read_) {
    data_read_ = true;
    try {
      data_ = &service_.GetRequestData(request_);
    } catch (const std::exception&) {
      data_ = nullptr;
    }
    if (data_) shape_ = RequestShape(*data_);
  }
  if (shape_ != TRequestShape::within) throw CreateResultError(rc::invalid_fields);
  if (!data_)
    throw CreateResultError(rule_.body == TBodyRule::kUnreadable
                                ? rc::source_object_deserialization_error
                                : rc::invalid_fields);
  return *data_;
}

void TRequestGuard::LogUnreadable(const std::exception& e) const {
  if (rule_.body != TBodyRule::kUnreadable) return;
  service_.WriteLogE("[%d] TKorvaneMain.%s exception: [%s] %s",
                     {request_id_, rule_.name, GetExceptionClassName(e), GetExceptionText(e)});
}

void TRequestGuard::CheckShape() {
  try {
    RequestData();
  } catch (const std::exception&) {
    // Data that is not JSON: the endpoint's own read fails on it as it should.
  }
  if (shape_ != TRequestShape::within) throw CreateResultError(rc::invalid_fields);
}

TKKMHold TRequestGuard::TakeKKM(std::uint32_t ofd_id) {
  TKKMHold kkm = service_.GetKKM(request_id_, ofd_id);
  if (rule_.options.refuse_blocked && kkm->is_blocked) {
    kkm.Release(false);
    throw CreateResultError(rc::kkm_is_blocked);
  }
  if (rule_.options.bind_operator && !kkm->SetOperator(operator_)) {
    kkm.Release(false);
    throw CreateResultError(rc::kkm_invalid_bindings);
  }
  return kkm;
}

}  // namespace korvane
