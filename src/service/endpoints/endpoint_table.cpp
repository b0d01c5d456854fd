// The service's endpoints, one row each: name, handler, who may call it, how request data that is
// not JSON fails, and the guard's further checks. The listener finds a name here without regard to
// letter case (after the base's Ping and favicon.ico); a guarded row's guard runs before its
// handler. Adding an endpoint is one row here and one handler.
#include "service/core/korvane_main.h"
#include "service/endpoints/request_guard.h"

namespace korvane {

namespace {

using M = TKorvaneMain;
using enum TBodyRule;

constexpr TEndpointRow kEndpointTable[] = {
    {"GetVersionInfo", &M::GetVersionInfo},
    {"GetPrinterList", &M::GetPrinterList, kAdministrators, kInvalidFields, {}},
    {"GetKKMList", &M::GetKKMList, kAllRoles, kInvalidFields, {}},
    {"GetOFDList", &M::GetOFDList, kAdministrators, kInvalidFields, {}},
    {"GetVendorId", &M::GetVendorId, kAdministrators, kInvalidFields, {}},
    {"SaveKKM", &M::SaveKKM, kAdministrators, kInvalidFields, {}},
    {"DeleteKKM", &M::DeleteKKM, kAdministrators, kInvalidFields, {}},
    {"SaveOperator", &M::SaveOperator, kAdministrators, kInvalidFields, {}},
    {"DeleteOperator", &M::DeleteOperator, kAdministrators, kInvalidFields, {}},
    {"GetOperatorList", &M::GetOperatorList, kAllRoles, kInvalidFields, {}},
    {"MoneyPlacement", &M::MoneyPlacement, kAllRoles, kUnreadable, kFiscal},
    {"ZXReport", &M::ZXReport, kSeniors, kUnreadable, kFiscal},
    {"GetTransactionList", &M::GetTransactionList, kSeniors, kUnreadable, kOnRegister},
    {"GetTransaction", &M::GetTransaction, kSeniors, kUnreadable, kOnRegister},
    {"GetDocument", &M::GetDocument, kAllRoles, kUnreadable, kOnRegister},
    {"GetDocumentImage", &M::GetDocumentImage, kAllRoles, kUnreadable, kOnRegister},
    {"GetLogFile", &M::GetLogFile, kAllRoles, kInvalidFields, {}},
    {"TradeOperation", &M::TradeOperation, kAllRoles, kUnreadable, kFiscal},
};

}  // namespace

std::span<const TEndpointRow> EndpointTable() {
  return kEndpointTable;
}

void TKorvaneMain::RegisterEndpoints() {
  for (const TEndpointRow& row : kEndpointTable) {
    if (row.open_handler) {
      RegisterEndpoint(std::string(row.name), row.open_handler);
      continue;
    }
    RegisterEndpoint(std::string(row.name), [this, &row](TRestRequest& rq, TRestResponse& rs) {
      TRequestGuard guard(*this, rq, row);
      (this->*row.handler)(guard, rs);
    });
  }
}

}  // namespace korvane
