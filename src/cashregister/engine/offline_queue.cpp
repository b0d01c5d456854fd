#include "cashregister/engine/offline_queue.h"

#include <cstdlib>
#include <string>

#include "cashregister/engine/document_journal.h"
#include "cashregister/engine/ofd_exchange.h"
#include "cashregister/engine/refused_rows.h"
#include "cashregister/journal/journal.h"
#include "cashregister/proto/proto_codec.h"
#include "cashregister/proto/proto_convert.h"
#include "foundation/core/format.h"
#include "foundation/core/logger.h"
#include "foundation/core/result_codes.h"
#include "foundation/db/db_helpers.h"
#include "foundation/db/db_write_gate.h"

namespace korvane {

using proto::message::TRequest;
using proto::message::TResponse;

std::int64_t SecondsBetween(TDateTime a, TDateTime b) noexcept {
  return std::llabs(a.ms - b.ms) / 1000;
}

void doCheckOfflineQueueDuration(const TCashRegister& reg) {
  if (reg.is_offline && reg.offline_start_date.ms > 0 &&
      SecondsBetween(Now(), reg.offline_start_date) >= kOfflineLimitSeconds) {
    reg.WriteLog("doCheckOfflineQueueDuration: more than 72 hours");
    throw CreateResultError(rc::kkm_in_offline_mode_too_long);
  }
  reg.WriteLog("doCheckOfflineQueueDuration: OK");
}

bool isLongTimeDisconnected(const TCashRegister& reg) {
  return reg.last_success_connect.ms > 0 &&
         SecondsBetween(Now(), reg.last_success_connect) > kOfflineLimitSeconds;
}

bool TakeOfflineStateFromJournal(TCashRegister& reg, std::string_view from) {
  // An unread journal is not an empty queue: online, new documents would reach the OFD ahead of
  // the waiting ones.
  const std::optional<TDateTime> read = ReadOfflineQueueStartDate(reg, from);
  if (!read) throw CreateResultError(rc::db_error);
  const TDateTime oldest = *read;
  reg.is_offline = oldest.ms > 0;
  if (reg.is_offline && reg.offline_start_date.ms <= 0) reg.offline_start_date = oldest;
  return reg.is_offline;
}

namespace {

// The row's offline period runs from the start of the register's offline period to this upload.
void StampOfflinePeriod(const TCashRegister& reg, TRequest& request) {
  using SR = proto::service::TServiceRequest;
  using OP = proto::service::TOfflinePeriod;
  auto& service = Fill<SR>(request, TRequest::kServiceFieldNumber);
  auto& period = Fill<OP>(service, SR::kOfflinePeriodFieldNumber);
  SetProtoDateTime(Fill<proto::common::TDateTime>(period, OP::kBeginTimeFieldNumber),
                   reg.offline_start_date);
  MarkPresent(period, OP::kBeginTimeFieldNumber);
  SetProtoDateTime(Fill<proto::common::TDateTime>(period, OP::kEndTimeFieldNumber), Now());
  MarkPresent(period, OP::kEndTimeFieldNumber);
  MarkPresent(service, SR::kOfflinePeriodFieldNumber);
  MarkPresent(request, TRequest::kServiceFieldNumber);
}

// The OFD judged the document and said no: not a link failure (a refused token or a busy OFD
// have flags and a state of their own), nor an answer that could not be read.
bool IsRefusedByOfd(const TResultRecord& sent, const TResponse& response) {
  if (sent.ResultCode == rc::ok || IsUnreadAnswer(sent.ResultCode)) return false;
  if (sent.ResultCode == rc::connection_error || sent.ResultCode == rc::invalid_kkm_token)
    return false;
  return IsPresent(response, TResponse::kResultFieldNumber) &&
         response.result().result_code() != 0;
}

// A refused row stops the upload and every later document waits behind it: named in the log and
// in the register's blocked_info (the register itself is not blocked), until the queue moves.
void NoteRefusedRow(TCashRegister& reg, const TJournalEntry& row, const TResultRecord& sent,
                    const TResponse& response) {
  const std::uint32_t ofd_code = response.result().result_code();
  const std::string& ofd_text = response.result().result_text();
  reg.WriteLog(
      "[TCashRegister.CheckOfflineQueue] refused by the OFD: shift %d, document %d, request "
      "number %d (Transaction ID: %d): OFD result [%d] %s, result code %d %s; the offline queue "
      "waits on it",
      {row.fr_shift_number, row.shift_document_number, row.req_num, row.id, ofd_code,
       LogSafeText(ofd_text), static_cast<int>(sent.ResultCode), sent.ResultText},
      ltError);
  reg.blocked_info = Format(std::string(kRefusedQueueNote) +
                                "shift %d, document %d, request number %d: OFD result [%d] %s",
                            {row.fr_shift_number, row.shift_document_number, row.req_num, ofd_code,
                             ofd_text});
}

void ClearRefusedRowNote(TCashRegister& reg) {
  if (reg.blocked_info.starts_with(kRefusedQueueNote)) reg.blocked_info.clear();
}

}  // namespace

void CheckOfflineQueue(TCashRegister& reg, bool OneTransaction, std::stop_token stop,
                       const std::function<bool()>& give_way) {
  if (!reg.is_offline || reg.is_invalid_token) return;
  // The rows' commits go ahead of new documents waiting to write: otherwise, under load, the
  // queue grows faster than it is uploaded and the register never returns online.
  const TDBWritePriority priority;
  if (!reg.RetryPendingWrite()) {
    reg.WriteLog("[TCashRegister.CheckOfflineQueue] a journal row is still pending", ltError);
    return;
  }

  const std::string sql = OfflineQueueStatement();
  // A long outage leaves tens of thousands of waiting rows: they are counted, then read from the
  // head of the queue a page at a time. Every uploaded row leaves the queue and a failed one ends
  // the upload, so the next page starts right after the last row sent.
  TDBConnection* connection = nullptr;
  std::size_t count = 0;
  try {
    OperationsTable();  // a table name that is not ours is the failure named, connection or not
    connection = reg.GetFDConnection();
    if (!connection) throw EDBError("no connection");
    count = CountOfflineQueue(*connection, reg.ID);
  } catch (const std::exception& e) {
    reg.WriteLog("[TCashRegister.CheckOfflineQueue] exception " + sql + ": [%s] %s",
                 {GetExceptionClassName(e), GetExceptionText(e)}, ltError);
    return;
  }

  reg.WriteLog("[TCashRegister.CheckOfflineQueue] KKM: %d, tran_count: %d", {reg.ofd_id, count});
  std::size_t uploaded = 0;
  TJournalRows page;
  std::size_t at = 0;  // the next row of page
  for (std::size_t i = 0; i < count; ++i) {
    if (stop.stop_requested()) {
      reg.WriteLog(
          "[TCashRegister.CheckOfflineQueue] <break>: TThread.CurrentThread.CheckTerminated");
      break;
    }
    if (i > 0 && give_way && give_way()) {
      reg.WriteLog("[TCashRegister.CheckOfflineQueue] <break>: the register is wanted");
      break;
    }
    try {
      if (at == page.size()) {
        page = TJournalRows{};  // the old page goes before the next is read
        at = 0;
        page = ReadOfflineQueuePage(*connection, reg.ID, kOfflineUploadPageRows);
        // Fewer rows than counted: not all of them can be uploaded now.
        if (page.empty()) throw CreateResultError(rc::db_error);
      }
      const TJournalEntry row = page[at++];
      const std::int64_t id = row.id;
      // A refusal kept for this row: it must go, never reach the OFD.
      if (reg.GetRefusedRows() && reg.GetRefusedRows()->Holds(reg.ID, id))
        throw CreateResultError(rc::db_error);
      const std::uint16_t request_number = row.req_num;
      TRequest request;
      Decode(request, JournalBytes(row.request_data));
      StampOfflinePeriod(reg, request);
      reg.WriteLog(
          "[TCashRegister.CheckOfflineQueue] ofd_id: %d, Transaction ID: %d, LRequestNumber: %d",
          {reg.ofd_id, id, request_number});
      // A number of 0 would make the exchange consume a new one: the row keeps its own.
      if (request_number == 0) throw CreateResultError(rc::db_error);
      TResponse response;
      const TResultRecord sent = SendRequest(reg, request, response, request_number);
      if (IsRefusedByOfd(sent, response)) NoteRefusedRow(reg, row, sent, response);
      if (sent.ResultCode != rc::ok) throw CreateResultError(sent.ResultCode);
      // The queue moves: nothing waits on a refused row any more.
      ClearRefusedRowNote(reg);
      // Durable before the next row is sent: the response with the register's state.
      if (!CommitUploadedRow(reg, response, id)) throw CreateResultError(rc::db_error);
      ++uploaded;
      if (OneTransaction) break;
    } catch (const std::exception& e) {
      const int code = GetHelpContext(e);
      reg.WriteLog("[TCashRegister.CheckOfflineQueue] exception <SendRequest> [%d %s]: %s",
                   {code, GetExceptionClassName(e), GetExceptionText(e)}, ltError);
      break;
    }
  }
  if (count > 0)
    reg.WriteLog("[TCashRegister.CheckOfflineQueue] rows processed: %d / %d", {uploaded, count});
  if (count == 0 || uploaded == count) {
    reg.WriteLog("[TCashRegister.CheckOfflineQueue] KKM [%d] returned from offline mode.",
                 {reg.ofd_id});
    reg.offline_start_date = TDateTime{};
    reg.is_offline = false;
    ClearRefusedRowNote(reg);
  }
}

}  // namespace korvane
