// Endpoints of cash in and out, reports and the journal: MoneyPlacement, ZXReport,
// GetTransactionList, GetTransaction and GetDocument. Each runs the one request guard, holds its
// register through a TKKMHold (given back unsaved on every path that does not release it) and
// answers with the fiscal answer records.
#include <exception>

#include "cashregister/engine/money_placement.h"
#include "cashregister/engine/zx_report.h"
#include "cashregister/journal/journal.h"
#include "cashregister/proto/proto_codec.h"
#include "cashregister/proto/proto_convert.h"
#include "cashregister/proto/proto_json.h"
#include "foundation/core/json_writer.h"
#include "foundation/db/db_helpers.h"
#include "service/core/korvane_main.h"
#include "service/endpoints/request_guard.h"
#include "service/endpoints/transaction_list.h"
#include "service/models/extended_response.h"
#include "service/models/ticket_response.h"

namespace korvane {

namespace {

// The request's failure to open its statement, as the transaction endpoints report it.
[[noreturn]] void FailDB(TKorvaneMain& service, const char* method, const std::exception& e) {
  service.WriteLogE("TKorvaneMain.%s exception: [%s] %s",
                    {method, GetExceptionClassName(e), GetExceptionText(e)});
  throw CreateResultError(rc::db_error);
}

// What each row of an answer takes from its register, copied while the register is held.
struct TRowRegister {
  decltype(TCashRegister::shift_state) shift_state;
  decltype(TCashRegister::is_invalid_token) is_invalid_token;
};

TRowRegister RowRegister(const TCashRegister& reg) {
  return {reg.shift_state, reg.is_invalid_token};
}

TTransactionResponse RowResponse(const TJournalEntry& row, const TRowRegister& reg) {
  TTransactionResponse r;
  r.id = static_cast<std::int32_t>(row.id);
  r.date = row.request_date;
  r.command = row.command;
  r.fr_shift_number = static_cast<std::int32_t>(row.fr_shift_number);
  r.shift_document_number = static_cast<std::int32_t>(row.shift_document_number);
  r.is_offline = row.is_offline;
  r.shift_state = reg.shift_state;
  r.is_invalid_token = reg.is_invalid_token;
  return r;
}

}  // namespace

void TKorvaneMain::MoneyPlacement(TRequestGuard& guard, TRestResponse& response) {
  const auto body = guard.ReadRequest<TSimpleMoneyPlacementRequest>();
  const int operation = static_cast<int>(body.operation);
  if ((operation != 0 && operation != 1) || !AboveZeroAtHundredths(body.sum))
    throw CreateResultError(rc::invalid_fields);
  TKKMHold kkm = guard.TakeKKM(body.kkm_ofd_id);
  const TResultRecord result = korvane::MoneyPlacement(*kkm, body.operation, body.sum);
  if (!result.isPositive()) {
    // The request number was spent and a refusal may bring a new token: keep both.
    kkm.Release(true);
    throw CreateResultError(result.ResultCode);
  }
  std::string answer;
  try {
    answer = BuildExtendedResponse(*kkm, proto::message::COMMAND_MONEY_PLACEMENT, result.ResultText)
                 .AsJSON(true);
  } catch (const std::exception&) {
    answer.clear();
  }
  BuildHttpResponse(guard.RequestID(), &response, answer, 200);
  kkm.Release(true);
}

void TKorvaneMain::ZXReport(TRequestGuard& guard, TRestResponse& response) {
  const auto body = guard.ReadRequest<TSimpleReportRequest>();
  const int type = static_cast<int>(body.report_type);
  if (type < 0 || type > 3) throw CreateResultError(rc::invalid_fields);
  TKKMHold kkm = guard.TakeKKM(body.kkm_ofd_id);
  proto::report::TZXReport report;
  const TResultRecord result = korvane::ZXReport(*kkm, body.report_type, report);
  if (!result.isPositive()) throw CreateResultError(result.ResultCode);  // given back unsaved
  if (body.report_type == proto::report::REPORT_X) report.set_shift_number(kkm->fr_shift_number);
  std::string answer;
  try {
    answer = BuildReportResponse(*kkm, proto::message::COMMAND_REPORT, report,
                                 static_cast<std::uint8_t>(type));
  } catch (const std::exception& e) {
    WriteLogE("[%d] ZXReport -> BuildReportResponse exception [kkm = %d]: [%s] %s",
              {guard.RequestID(), kkm->ofd_id, GetExceptionClassName(e), GetExceptionText(e)});
    answer.clear();
  }
  if (answer.empty()) throw CreateResultError(rc::unknown_result);  // given back unsaved
  BuildHttpResponse(guard.RequestID(), &response, answer, 200);
  kkm.Release(true);
}

namespace {

// The walk of one list: its connection, the next page to read and what each item needs.
struct TListWalk {
  TDBConnectionPtr connection;
  TTransactionRowPages pages;
  TRowRegister reg;
  std::string fiscal_id;

  // Appends the next page's items to the writer; false once the period is done. A row whose
  // summary cannot be made is logged and left out; the database's failure is thrown.
  bool Page(TKorvaneMain& service, TJsonWriter& writer) {
    return pages.ReadPage(*connection, [&](const TJournalEntry& row) {
      TTransactionResponse item = RowResponse(row, reg);
      try {
        proto::message::TRequest stored;
        Decode(stored, JournalBytes(row.request_data));
        bool listed = true;
        item.body = TransactionSummary(stored, fiscal_id, listed);
        if (!listed) return;
      } catch (const std::exception& e) {
        service.WriteLogE("GetTransactionList exception [%s]: %s",
                          {GetExceptionClassName(e), GetExceptionText(e)});
        return;
      }
      writer.RawJson(ToJson(item));
    });
  }
};

}  // namespace

void TKorvaneMain::GetTransactionList(TRequestGuard& guard, TRestResponse& response) {
  const auto body = guard.ReadRequest<TTransactionListRequest>();
  TKKMHold kkm = guard.TakeKKM(body.kkm_ofd_id);

  TTransactionListFilter filter;
  filter.kkm_id = kkm->ID;
  filter.commands = TransactionCommandList(body.command_type_list, !body.fiscal_id.empty());
  filter.period_start = body.period_start;
  filter.period_end = body.period_end.ms <= 0 ? Now() : body.period_end;
  filter.transaction_id = body.transaction_id;
  filter.shift_number = body.shift_number;

  // The answer grows row by row in its envelope. A long one is sent while the rest of the period
  // is read, so that it is never held whole: its first pages are read here, so that a failure to
  // read the journal still answers 19 before anything is sent.
  TJsonWriter writer = BeginHttpResponse(200);
  writer.BeginArray();
  std::shared_ptr<TListWalk> walk;
  bool more = false;
  try {
    TDBConnectionPtr connection = NewFDConnection(kKorvaneDBConnection);
    const TDBDriverID driver = connection->DriverID();
    walk = std::make_shared<TListWalk>(TListWalk{
        std::move(connection), TTransactionRowPages(driver, filter, list_limits.page_rows),
        RowRegister(*kkm), body.fiscal_id});
    do more = walk->Page(*this, writer);
    while (more && writer.str().size() < list_limits.streamed_from);
  } catch (const std::exception& e) {
    FailDB(*this, "GetTransactionList", e);  // the hold gives the register back unsaved
  }
  if (!more) {
    walk.reset();
    writer.EndArray();
    EndHttpResponse(guard.RequestID(), &response, std::move(writer), 200);
  } else {
    // The rest needs nothing of the register: it is given back before the answer is sent, so
    // that a slow client never holds up the till.
    StreamHttpResponse(
        guard.RequestID(), &response, std::move(writer),
        [this, walk](TJsonWriter& w, const std::function<void()>& flush) {
          try {
            while (walk->Page(*this, w)) flush();
          } catch (const std::exception& e) {
            WriteLogE("TKorvaneMain.GetTransactionList exception: [%s] %s",
                      {GetExceptionClassName(e), GetExceptionText(e)});
            throw;
          }
          w.EndArray();
          walk->connection.reset();
        },
        200);
  }
  kkm.Release(true);
}

void TKorvaneMain::GetTransaction(TRequestGuard& guard, TRestResponse& response) {
  const auto body = guard.ReadRequest<TTransactionRequest>();
  TKKMHold kkm = guard.TakeKKM(body.kkm_ofd_id);
  std::optional<TJournalEntry> row;
  try {
    TDBConnectionPtr connection = NewFDConnection(kKorvaneDBConnection);
    row = FindTransactionRow(*connection, kkm->ID, body.transaction_id);
  } catch (const std::exception& e) {
    FailDB(*this, "GetTransaction", e);
  }
  if (!row) {
    kkm.Release(true);
    throw CreateResultError(rc::transaction_not_found);
  }
  TTransactionResponse item = RowResponse(*row, RowRegister(*kkm));
  try {
    proto::message::TRequest stored;
    Decode(stored, JournalBytes(row->request_data));
    item.body = TransactionBody(stored);
  } catch (const std::exception& e) {
    WriteLogE("GetTransaction body exception [%s]: %s",
              {GetExceptionClassName(e), GetExceptionText(e)});
    item.body = nullptr;
  }
  kkm.Release(true);
  BuildHttpResponse(guard.RequestID(), &response, ToJson(item, true), 200);
}

void TKorvaneMain::GetDocument(TRequestGuard& guard, TRestResponse& response) {
  const auto body = guard.ReadRequest<TSimpleReprintRequest>();
  TKKMHold kkm = guard.TakeKKM(body.kkm_ofd_id);
  if (body.fr_shift_number <= 0 || body.shift_document_number <= 0)
    throw CreateResultError(rc::invalid_fields);
  proto::message::TRequest stored;
  proto::message::TResponse stored_response;
  const TResultRecord found = GetOperationData(*kkm, body.fr_shift_number,
                                               body.shift_document_number, stored, stored_response);
  if (found.ResultCode != rc::ok) throw CreateResultError(found.ResultCode);  // given back unsaved

  // The report of a stored close or report: the OFD's answer when there is one, else the request's.
  const auto report_of = [&](const proto::report::TZXReport& from_request) {
    return stored_response.has_report() && stored_response.report().has_zx_report()
               ? ProtoToJson(stored_response.report().zx_report())
               : ProtoToJson(from_request);
  };
  std::string answer;
  try {
    switch (stored.command()) {
      case proto::message::COMMAND_TICKET:
        answer = BuildTicketResponse(*kkm, stored.ticket(), *ofdList.Snapshot()).AsJSON(true);
        break;
      case proto::message::COMMAND_CLOSE_SHIFT:
        answer = BuildExtendedResponse(*kkm, proto::message::COMMAND_CLOSE_SHIFT,
                                       report_of(stored.close_shift().z_report()))
                     .AsJSON(true);
        break;
      case proto::message::COMMAND_REPORT:
        answer = BuildExtendedResponse(*kkm, proto::message::COMMAND_REPORT,
                                       report_of(stored.report().zx_report()))
                     .AsJSON(true);
        break;
      case proto::message::COMMAND_MONEY_PLACEMENT:
        // Answered as MoneyPlacement answers, so that a front end can print a deposit again.
        answer = BuildExtendedResponse(*kkm, proto::message::COMMAND_MONEY_PLACEMENT,
                                       ProtoToJson(stored.money_placement()))
                     .AsJSON(true);
        break;
      default:
        break;
    }
  } catch (const std::exception&) {
    answer.clear();
  }
  if (!answer.empty()) BuildHttpResponse(guard.RequestID(), &response, answer, 200);
  kkm.Release(true);
}

}  // namespace korvane
