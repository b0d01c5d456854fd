// The service's endpoints by name. The listener finds a name here without regard to letter case
// (after the base's Ping and favicon.ico).
#include "service/korvane_main.h"

namespace korvane {

namespace {

// Each row pairs the name the listener matches with the member that answers it; the member takes
// the request and the response.
struct TEndpointRow {
  std::string_view name;
  void (TKorvaneMain::*method)(TRestRequest&, TRestResponse&);
};

// Adding an endpoint means adding one row here; RegisterEndpoints reads the rows in this order.
constexpr TEndpointRow kEndpointTable[] = {
    {"GetVersionInfo", &TKorvaneMain::GetVersionInfo},
    {"GetPrinterList", &TKorvaneMain::GetPrinterList},
    {"GetKKMList", &TKorvaneMain::GetKKMList},
    {"GetOFDList", &TKorvaneMain::GetOFDList},
    {"GetVendorId", &TKorvaneMain::GetVendorId},
    {"SaveKKM", &TKorvaneMain::SaveKKM},
    {"DeleteKKM", &TKorvaneMain::DeleteKKM},
    {"SaveOperator", &TKorvaneMain::SaveOperator},
    {"DeleteOperator", &TKorvaneMain::DeleteOperator},
    {"GetOperatorList", &TKorvaneMain::GetOperatorList},
    {"MoneyPlacement", &TKorvaneMain::MoneyPlacement},
    {"ZXReport", &TKorvaneMain::ZXReport},
    {"GetTransactionList", &TKorvaneMain::GetTransactionList},
    {"GetTransaction", &TKorvaneMain::GetTransaction},
    {"GetDocument", &TKorvaneMain::GetDocument},
    {"GetDocumentImage", &TKorvaneMain::GetDocumentImage},
    {"GetLogFile", &TKorvaneMain::GetLogFile},
    {"TradeOperation", &TKorvaneMain::TradeOperation},
};

}  // namespace

void TKorvaneMain::RegisterEndpoints() {
  // Each name is copied into a std::string for RegisterEndpoint, because the table holds only
  // string views.
  for (const auto& row : kEndpointTable) RegisterEndpoint(std::string(row.name), row.method);
}

}  // namespace korvane
