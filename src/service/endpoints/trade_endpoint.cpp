// TradeOperation: a sale, a refund of a sale, a purchase or a refund of a purchase on one
// register, answered with the receipt's fiscal number, its check text and the ticket itself.
//
// The register is stored whenever the operation has run, whatever its outcome: a refused ticket
// has consumed its request number and may have brought a new token, and an accepted one is
// committed already, so nothing after the operation may throw its state away.
#include <string>

#include "cashregister/engine/trade_operation.h"
#include "cashregister/proto/message.pb.h"
#include "cashregister/proto/proto_codec.h"
#include "foundation/core/main_thread.h"
#include "foundation/core/result_codes.h"
#include "service/core/korvane_main.h"
#include "service/endpoints/request_guard.h"
#include "service/models/fiscal_models.h"
#include "service/models/ticket_builder.h"
#include "service/models/ticket_response.h"

namespace korvane {
namespace {

// Gives the register back when the call ends, exactly once on every path: unsaved until the
// operation has run, saved from then on.
class TReleaseAtEnd {
 public:
  explicit TReleaseAtEnd(TKKMHold& hold) : hold_(hold) {}
  TReleaseAtEnd(const TReleaseAtEnd&) = delete;
  TReleaseAtEnd& operator=(const TReleaseAtEnd&) = delete;
  ~TReleaseAtEnd() {
    try {
      hold_.Release(save_);
    } catch (...) {
      // The register's own Destroy logs a failed write; the hold is given back regardless.
    }
  }
  void SaveFromNow() noexcept { save_ = true; }

 private:
  TKKMHold& hold_;
  bool save_ = false;
};

}  // namespace

void TKorvaneMain::TradeOperation(TRequestGuard& guard, TRestResponse& response) {
  const std::int64_t id = guard.RequestID();

  // Read on the request's own thread, after the bounds of what a request may hold (2): a large
  // ticket holds up no other caller and makes a bounded tree.
  guard.CheckShape();
  TSimpleTicketRequest source;
  try {
    source = FromJson<TSimpleTicketRequest>(guard.RequestData());
  } catch (const std::exception& e) {
    guard.LogUnreadable(e);
    throw CreateResultError(rc::source_object_deserialization_error);
  }

  TKKMHold kkm = guard.TakeKKM(source.kkm_ofd_id);  // 17, 69, 62, 72
  TReleaseAtEnd release(kkm);

  // Whatever the caller named there, the ticket carries the service's time and the caller.
  source.date_time = Now();
  source.operator_ = guard.Operator();

  auto message = CreateMessage<proto::message::TRequest>();
  message.set_command(proto::message::COMMAND_TICKET);
  auto& ticket = *message.mutable_ticket();
  try {
    BuildTicketRequest(ticket, source);
  } catch (const std::exception& e) {
    WriteLog("[%d] [TradeOperation -> BuildTicketRequest] exception: [%s] %s",
             {id, GetExceptionClassName(e), GetExceptionText(e)}, ltError);
    throw;
  }

  release.SaveFromNow();
  const TResultRecord result = korvane::TradeOperation(*kkm, message);
  if (!result.isPositive()) throw CreateResultError(result.ResultCode);

  std::string answer;
  try {
    SyncInMainThread([&] {
      if (before_ticket_answer) before_ticket_answer();
      answer = BuildTicketResponse(*kkm, ticket, *ofdList.Snapshot()).AsJSON(true);
    });
  } catch (const std::exception&) {
    WriteLog("[%d] [TradeOperation -> BuildTicketResponse] exception", {id}, ltError);
    // The ticket stands (it is journalled and the register is saved): whoever reconciles the
    // failed call needs its number.
    WriteLog("[%d] TradeOperation: ticket %s of register %d was accepted, its answer was not built",
             {id, ticket.printed_document_number_old(), kkm->ofd_id}, ltError);
    throw CreateResultError(rc::unknown_result);
  }
  BuildHttpResponse(id, &response, answer, 200);
}

}  // namespace korvane
