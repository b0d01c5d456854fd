#include "cashregister/engine/document_journal.h"

#include <boost/json/parse.hpp>
#include <string>
#include <thread>

#include "cashregister/engine/ofd_exchange.h"
#include "cashregister/engine/refused_rows.h"
#include "cashregister/journal/lifetime_totals.h"
#include "cashregister/journal/journal_store.h"
#include "cashregister/journal/register_table.h"
#include "cashregister/proto/proto_codec.h"
#include "foundation/core/json_writer.h"
#include "foundation/core/utils.h"
#include "foundation/db/db_helpers.h"

namespace korvane {

using proto::message::TRequest;
using proto::message::TResponse;

namespace {

// The counters a document moves, put back when an offline document cannot be journalled (it
// would never be uploaded, so it must not count).
struct TRegisterSnapshot {
  TMoney cash_sum, revenue;
  TOperationSums non_nullable_sums{}, start_shift_non_nullable_sums{};
  std::uint32_t fr_shift_number = 0, shift_document_number = 0;
  TShiftState shift_state = ssClosed;
  TDateTime shift_open_date;
  std::int32_t offline_ticket_number = 0;
  std::uint32_t last_shift_number = 0, last_document_number = 0;

  static TRegisterSnapshot Of(const TCashRegister& reg) {
    return {reg.cash_sum,
            reg.revenue,
            reg.non_nullable_sums,
            reg.start_shift_non_nullable_sums,
            reg.fr_shift_number,
            reg.shift_document_number,
            reg.shift_state,
            reg.shift_open_date,
            reg.offline_ticket_number,
            reg.GetLastShiftNumber(),
            reg.GetLastDocumentNumber()};
  }
  void RestoreTo(TCashRegister& reg) const {
    reg.cash_sum = cash_sum;
    reg.revenue = revenue;
    reg.non_nullable_sums = non_nullable_sums;
    reg.start_shift_non_nullable_sums = start_shift_non_nullable_sums;
    reg.fr_shift_number = fr_shift_number;
    reg.shift_document_number = shift_document_number;
    reg.shift_state = shift_state;
    reg.shift_open_date = shift_open_date;
    reg.offline_ticket_number = offline_ticket_number;
    reg.SetLastShiftNumber(last_shift_number);
    reg.SetLastDocumentNumber(last_document_number);
  }
};

// What a document made of the register beyond its stored row, for a register loaded again from
// that row: the counters, and what the exchange wrote (token, last contact, flags, offline
// state). The request number was stored before the request left.
std::function<void(TCashRegister&)> HeldState(const TCashRegister& reg) {
  return
      [counters = TRegisterSnapshot::Of(reg), token = reg.ofd_token,
       contact = reg.last_success_connect, ads = reg.ads_info, invalid_token = reg.is_invalid_token,
       blocked = reg.is_blocked, blocked_info = reg.blocked_info, offline = reg.is_offline,
       offline_since = reg.offline_start_date](TCashRegister& r) {
        counters.RestoreTo(r);
        r.ofd_token = token;
        r.last_success_connect = contact;
        r.ads_info = ads;
        r.is_invalid_token = invalid_token;
        r.is_blocked = blocked;
        r.blocked_info = blocked_info;
        r.is_offline = offline;
        r.offline_start_date = offline_since;
      };
}

using TCommitBody = std::function<void(TDBConnection&)>;

// MySQL counts only rows whose value changed, so there no count proves the row missing.
void CheckRegisterRowWritten(TDBConnection& c, std::int64_t changed) {
  if (changed < 1 && c.DriverID() != diMySQL) throw EDBError("the register's row is missing");
}

// The register's row written inside the open transaction; a register without a row gets one (and
// its ID) here. The text is what the row holds once the transaction commits.
void WriteRegisterRow(TCashRegister& reg, TDBConnection& c) {
  // A register without a row has no journal rows yet: it is stored with totals of none.
  if (reg.ID <= 0) {
    reg.lifetime_totals = TLifetimeTotals{};
    SealLifetimeTotals(reg.lifetime_totals);
  }
  std::string text = reg.StoredRowText();
  const TRegisterRowKeys keys = TRegisterRowKeys::Of(reg);
  if (reg.ID > 0) {
    CheckRegisterRowWritten(c, UpdateRegisterRow(c, reg.ID, text, keys));
  } else {
    reg.ID = InsertRegisterRow(c, text, keys);
    AdoptNewRegisterRow(reg, c);
  }
  reg.SetCommittedRowText(std::move(text));
}

// One key of the stored register replaced inside the open transaction; the rest of the row keeps
// its last committed state.
void PatchRegisterRow(TCashRegister& reg, TDBConnection& c, const char* key,
                      boost::json::value value) {
  const std::optional<std::string> text = ReadRegisterText(c, reg.ID);
  if (!text) throw EDBError("the register's row is missing");
  boost::json::value stored = boost::json::parse(*text);
  if (!stored.is_object()) throw EDBError("the register's row holds no object");
  stored.as_object()[key] = std::move(value);
  // The patched keys (the request number, the kept totals) are none of the row's lookup keys.
  CheckRegisterRowWritten(c, UpdateRegisterText(c, reg.ID, WriteJson(stored)));
}

// One transaction on the register's connection; its pooled session goes back afterwards. On a
// failure everything is rolled back, and an ID given by a rolled-back insert is taken back.
bool CommitGroup(TCashRegister& reg, const char* what, const TCommitBody& body) {
  TDBConnection* connection = reg.GetFDConnection();
  if (!connection) {
    reg.WriteLog("%s: no database connection", {what}, ltError);
    return false;
  }
  const std::int64_t id_before = reg.ID;
  // The totals a rolled-back body counted forward go back with it.
  const TLifetimeTotals totals_before = reg.lifetime_totals;
  const std::int64_t totals_checked_before = reg.LifetimeTotalsCheckedID();
  // Unknown while the body runs (a body may write the row in a form of its own); the row keeps
  // what it held when the transaction is rolled back.
  std::string text_before = reg.CommittedRowText();
  reg.SetCommittedRowText({});
  bool committed = false;
  try {
    TDBTransaction transaction(*connection);
    body(*connection);
    transaction.Commit();
    committed = true;
  } catch (const std::exception& e) {
    reg.ID = id_before;
    reg.lifetime_totals = totals_before;
    reg.SetLifetimeTotalsCheckedID(totals_checked_before);
    reg.SetCommittedRowText(std::move(text_before));
    reg.WriteLog("%s: commit failed: [%s] %s",
                 {what, GetExceptionClassName(e), GetExceptionText(e)}, ltError);
  }
  connection->Close();
  return committed;
}

// A few commit groups, apart; the pause comes between transactions, never inside one.
bool CommitWithRetries(TCashRegister& reg, const char* what, const TCommitBody& body) {
  for (int attempt = 1; attempt <= kDBWriteAttempts; ++attempt) {
    if (CommitGroup(reg, what, body)) return true;
    reg.WriteLog("%s: attempt %d of %d failed", {what, attempt, kDBWriteAttempts}, ltError);
    if (attempt < kDBWriteAttempts) std::this_thread::sleep_for(DBRetryDelay());
  }
  return false;
}

// The document's row and the register's state. A register without a row is inserted first, as
// the row must name it. The new row's ID goes to row_id when one is asked for.
TCommitBody JournalBody(TCashRegister& reg, const TJournalEntry& entry,
                        std::int64_t* row_id = nullptr) {
  return [&reg, &entry, row_id](TDBConnection& c) {
    const bool is_new = reg.ID <= 0;
    if (is_new) WriteRegisterRow(reg, c);
    const std::int64_t id = SaveJournalEntry(reg, entry);
    if (id <= 0) throw EDBError("the journal row was not inserted");
    if (row_id) *row_id = id;
    const bool counted = CountJournalRow(reg, c, entry.command, entry.operation, id, +1);
    if (!is_new || counted) WriteRegisterRow(reg, c);
  };
}

// A refused document's row deleted, with the register as it was before the document.
TCommitBody VoidBody(TCashRegister& reg, std::int64_t row_id, const TJournalEntry& entry) {
  return [&reg, row_id, &entry](TDBConnection& c) {
    if (DeleteJournalEntry(reg, row_id) > 0)
      CountJournalRow(reg, c, entry.command, entry.operation, row_id, -1);
    else
      reg.SetLifetimeTotalsCheckedID(0);  // the row was not there to count: the next check counts
    WriteRegisterRow(reg, c);
  };
}

// A refusal kept by an earlier run: the row goes and the register takes the state kept with the
// refusal, when the row is still there. A row already gone went with the register's state in an
// earlier commit, after which the register may have moved on: then nothing changes.
TCommitBody KeptVoidBody(TCashRegister& reg, const TPendingWrite& pending) {
  return [&reg, &pending](TDBConnection& c) {
    const std::optional<TJournalEntry> row = FindTransactionRow(c, reg.ID, pending.row_id);
    if (!row || row->command != pending.entry.command ||
        row->fr_shift_number != pending.entry.fr_shift_number ||
        row->shift_document_number != pending.entry.shift_document_number)
      return;
    if (DeleteJournalEntry(reg, pending.row_id) > 0)
      CountJournalRow(reg, c, pending.entry.command, pending.entry.operation, pending.row_id, -1);
    TCashRegister kept;
    kept.FromJSON(std::string_view(pending.kept_state));
    HeldState(kept)(reg);
    WriteRegisterRow(reg, c);
  };
}

// A pending write: its row inserted, the row written before the send rewritten, or a refused
// document's row deleted.
TCommitBody PendingBody(TCashRegister& reg, const TPendingWrite& pending) {
  if (pending.refused && !pending.kept_state.empty()) return KeptVoidBody(reg, pending);
  if (pending.refused) return VoidBody(reg, pending.row_id, pending.entry);
  if (pending.row_id <= 0) return JournalBody(reg, pending.entry);
  return [&reg, &pending](TDBConnection& c) {
    UpdateJournalEntry(reg, pending.row_id, pending.entry);
    WriteRegisterRow(reg, c);
  };
}

// The register as it is stored while one of its documents is at the OFD: offline, so that a
// process that dies meanwhile starts with the document in the offline queue. An online register's
// row names this instance too: while it holds the register, the register is listed online.
TCommitBody InFlightBody(TCashRegister& reg, const TJournalEntry& entry, std::int64_t* row_id) {
  return [&reg, &entry, row_id](TDBConnection& c) {
    const bool was_offline = reg.is_offline;
    const TDateTime started = reg.offline_start_date;
    const auto put_back = [&] {
      reg.is_offline = was_offline;
      reg.offline_start_date = started;
      reg.SetInFlightInstance({});
    };
    reg.is_offline = true;
    if (started <= TDateTime{}) reg.offline_start_date = Now();
    if (!was_offline) reg.SetInFlightInstance(NodeIdentity().FGUID);
    try {
      JournalBody(reg, entry, row_id)(c);
    } catch (...) {
      put_back();
      throw;
    }
    put_back();
  };
}

}  // namespace

void SetOfflineAnswer(const TRequest& request, TResponse& response) {
  response.set_command(request.command());
  auto* result = response.mutable_result();
  result->set_result_code(0);
  result->set_result_text("ok(offline)");
}

bool StoreRegister(TCashRegister& reg) {
  return CommitWithRetries(reg, "StoreRegister",
                           [&reg](TDBConnection& c) { WriteRegisterRow(reg, c); });
}

bool KeepRequestNumber(TCashRegister& reg) {
  return CommitWithRetries(reg, "KeepRequestNumber", [&reg](TDBConnection& c) {
    if (reg.ID <= 0) return WriteRegisterRow(reg, c);
    PatchRegisterRow(reg, c, "req_num", reg.req_num);
  });
}

bool StoreLifetimeTotals(TCashRegister& reg) {
  if (reg.ID <= 0) return false;
  return CommitWithRetries(reg, "StoreLifetimeTotals", [&reg](TDBConnection& c) {
    PatchRegisterRow(reg, c, "lifetime_totals", ToJsonValue(reg.lifetime_totals));
  });
}

bool CommitUploadedRow(TCashRegister& reg, const TResponse& response, std::int64_t row_id) {
  return CommitWithRetries(reg, "CommitUploadedRow", [&](TDBConnection& c) {
    if (!SaveResponse(reg, response, row_id)) throw EDBError("the response was not stored");
    WriteRegisterRow(reg, c);
  });
}

namespace {

// A pending write committed: a refused document's row is gone, so its kept refusal goes too.
void PendingWriteCommitted(TCashRegister& reg, const TPendingWrite& pending) {
  reg.SetPendingWrite(nullptr);
  if (pending.refused && reg.GetRefusedRows()) reg.GetRefusedRows()->Done(pending.row_id);
}

// The refusal of a document whose row could not be deleted, kept where it outlives the process;
// false when it could not be.
bool KeepRefusal(TCashRegister& reg, const TPendingWrite& sent) {
  const std::shared_ptr<TRefusedRows>& kept = reg.GetRefusedRows();
  bool done = false;
  std::string why = "no refused-rows file";
  if (kept) {
    try {
      done = kept->Keep({reg.ID, reg.ofd_id, sent.row_id, sent.entry.command,
                         sent.entry.operation, sent.entry.fr_shift_number,
                         sent.entry.shift_document_number, sent.entry.req_num,
                         reg.StoredRowText()});
      why = kept->File().string() + " cannot be written";
    } catch (const std::exception& e) {
      why = GetExceptionText(e);
    }
  }
  if (!done)
    reg.WriteLog(
        "CompleteDocument: the refusal of document %d of shift %d (request %d) could not be kept "
        "(%s); its outcome is answered as unknown",
        {sent.entry.shift_document_number, sent.entry.fr_shift_number, sent.entry.req_num, why},
        ltError);
  return done;
}

}  // namespace

void AdoptKeptRefusal(TCashRegister& reg) {
  const std::shared_ptr<TRefusedRows>& kept = reg.GetRefusedRows();
  if (!kept || reg.HasPendingWrite() || reg.ID <= 0) return;
  const std::optional<TRefusedRow> row = kept->Of(reg.ID);
  if (!row || row->ofd_id != reg.ofd_id) return;
  auto pending = std::make_shared<TPendingWrite>();
  pending->entry.command = row->command;
  pending->entry.operation = row->operation;
  pending->entry.fr_shift_number = row->fr_shift_number;
  pending->entry.shift_document_number = row->shift_document_number;
  pending->entry.req_num = row->req_num;
  pending->row_id = row->row_id;
  pending->refused = true;
  pending->kept_state = row->register_state;
  reg.WriteLog(
      "A refusal kept by an earlier run: the journal row %d of refused document %d of shift %d "
      "(request %d) goes before the register takes or uploads anything",
      {row->row_id, row->shift_document_number, row->fr_shift_number, row->req_num}, ltError);
  reg.SetPendingWrite(std::move(pending));
}

bool TCashRegister::RetryPendingWrite() {
  AdoptKeptRefusal(*this);
  if (!pending_write_) return true;
  const std::shared_ptr<TPendingWrite> pending = pending_write_;
  if (!CommitWithRetries(*this, "RetryPendingWrite", PendingBody(*this, *pending))) return false;
  PendingWriteCommitted(*this, *pending);
  WriteLog(pending->refused
               ? "RetryPendingWrite: the journal row of refused document %d in shift %d is deleted"
               : "RetryPendingWrite: the journal row of document %d in shift %d is committed",
           {pending->entry.shift_document_number, pending->entry.fr_shift_number});
  return true;
}

void AdoptPendingWrite(TCashRegister& reg, std::shared_ptr<TPendingWrite> pending) {
  if (pending && pending->restore) pending->restore(reg);
  reg.SetPendingWrite(std::move(pending));
}

void RequireNoPendingWrite(TCashRegister& reg) {
  AdoptKeptRefusal(reg);
  const std::shared_ptr<TPendingWrite> pending = reg.GetPendingWrite();
  if (!pending) return;
  if (CommitGroup(reg, "RequireNoPendingWrite", PendingBody(reg, *pending))) {
    PendingWriteCommitted(reg, *pending);
    return;
  }
  reg.WriteLog("A journal row is still pending: no new document", ltError);
  throw CreateResultError(rc::db_error);
}

namespace {

// The rest of a document whose row was written before it left: the OFD's answer (or the offline
// completion, when the exchange sent the register offline) rewritten into that row.
TResultRecord FinishSentDocument(TCashRegister& reg, TRequest& request, TResponse& response,
                                 const TDocumentSteps& steps, TPendingWrite sent) {
  TResultRecord result;
  const bool offline = reg.is_offline;
  if (offline) {
    if (steps.complete_offline) steps.complete_offline(request, response);
    SetOfflineAnswer(request, response);
  }
  if (steps.take_answer) steps.take_answer(request, response);
  try {
    sent.entry.request_data = TDBBlob{Encode(request)};
    sent.entry.response_data = TDBValue{};
    if (!offline) sent.entry.response_data = TDBBlob{Encode(response)};
  } catch (const std::exception& e) {
    // The row keeps the request as it was sent; the answer is then uploaded again later.
    reg.WriteLog("[TCashRegister.SaveRequest] PREPARE exception: [%s] %s",
                 {GetExceptionClassName(e), GetExceptionText(e)}, ltError);
    sent.entry.response_data = TDBValue{};
  }
  sent.entry.is_offline = offline || sent.entry.response_data.IsNull();
  if (CommitWithRetries(reg, "CompleteDocument", PendingBody(reg, sent))) return result;
  reg.WriteLog(
      "CompleteDocument: document %d of shift %d was accepted but its journal row could not be "
      "completed; it is held until it is",
      {sent.entry.shift_document_number, sent.entry.fr_shift_number}, ltError);
  sent.restore = HeldState(reg);
  reg.SetPendingWrite(std::make_shared<TPendingWrite>(std::move(sent)));
  return result;
}

}  // namespace

TResultRecord CompleteDocument(TCashRegister& reg, TRequest& request, TResponse& response,
                               const TDocumentSteps& steps) {
  TResultRecord result;
  try {
    RequireNoPendingWrite(reg);
  } catch (const EResultError& e) {
    result.ResultCode = static_cast<TResultCode>(e.HelpContext());
    result.ResultText = std::string(ResultCodeName(result.ResultCode));
    return result;
  }
  const TRegisterSnapshot before = TRegisterSnapshot::Of(reg);

  // Called just before the request leaves, with the request as it will leave.
  TPendingWrite sent;
  const auto journal_before_sending = [&]() -> bool {
    TJournalEntry entry;
    try {
      entry = MakeJournalEntry(reg, &request, nullptr, reg.req_num);
    } catch (const std::exception&) {
      // It cannot be encoded, so it will not leave either (21): only its number is kept.
      return KeepRequestNumber(reg);
    }
    entry.is_offline = true;  // until the OFD's answer is stored
    if (steps.advance) steps.advance();
    const std::int32_t offline_number = reg.offline_ticket_number;
    if (steps.reserve_offline) steps.reserve_offline();
    const bool stored =
        CommitWithRetries(reg, "CompleteDocument", InFlightBody(reg, entry, &sent.row_id));
    reg.offline_ticket_number = offline_number;  // in reserve in the row only
    if (!stored) {
      before.RestoreTo(reg);
      sent.row_id = 0;
      return false;
    }
    sent.entry = std::move(entry);
    return true;
  };
  // A document journalled before it left that then did not come to be (refused, or failed
  // before anything left): its row goes and the register is put back. A row that cannot be
  // deleted now is held as the pending write, so that it is never uploaded, and its refusal is
  // kept in the refused-rows file for a process that ends first. False when the refusal is
  // durable nowhere: the caller must not be told it.
  const auto void_sent = [&]() -> bool {
    before.RestoreTo(reg);
    if (CommitWithRetries(reg, "CompleteDocument", VoidBody(reg, sent.row_id, sent.entry)))
      return true;
    reg.WriteLog(
        "CompleteDocument: the row of refused document %d of shift %d could not be deleted; it is "
        "held until it is",
        {sent.entry.shift_document_number, sent.entry.fr_shift_number}, ltError);
    sent.refused = true;
    sent.restore = HeldState(reg);
    const bool kept = KeepRefusal(reg, sent);
    reg.SetPendingWrite(std::make_shared<TPendingWrite>(std::move(sent)));
    return kept;
  };

  try {
    result = SendRequest(reg, request, response, 0, journal_before_sending);
  } catch (...) {
    if (sent.row_id > 0 && !void_sent()) throw CreateResultError(rc::db_error);
    throw;
  }
  if (sent.row_id > 0) {
    // The request left: an answer that cannot be read says nothing of what the OFD did with it.
    if (IsUnreadAnswer(result.ResultCode)) {
      reg.WriteLog(
          "CompleteDocument: the OFD's answer could not be read; the document is "
          "completed offline and sent again under its own number",
          ltError);
      GoOffline(reg);
    }
    if (!result.isPositive() && !IsUnreadAnswer(result.ResultCode)) {
      if (!void_sent()) {
        // The row may still reach the OFD after a restart: no refusal is claimed.
        result.ResultCode = rc::db_error;
        result.ResultText = std::string(ResultCodeName(result.ResultCode));
      }
      return result;
    }
    return FinishSentDocument(reg, request, response, steps, std::move(sent));
  }
  if (!result.isPositive()) return result;
  result.Clear();

  // No row was written before a send: the register was offline already and the document is
  // completed offline without traffic.
  const bool offline = reg.is_offline;
  if (offline) {
    if (steps.complete_offline) steps.complete_offline(request, response);
    SetOfflineAnswer(request, response);
  }
  if (steps.take_answer) steps.take_answer(request, response);

  TJournalEntry entry;
  bool have_entry = true;
  try {
    entry = MakeJournalEntry(reg, &request, offline ? nullptr : &response, reg.req_num);
  } catch (const std::exception& e) {
    reg.WriteLog("[TCashRegister.SaveRequest] PREPARE exception: [%s] %s",
                 {GetExceptionClassName(e), GetExceptionText(e)}, ltError);
    have_entry = false;
  }
  if (steps.advance) steps.advance();

  if (have_entry && CommitWithRetries(reg, "CompleteDocument", JournalBody(reg, entry)))
    return result;
  if (offline) {
    before.RestoreTo(reg);
    reg.WriteLog("CompleteDocument: a document completed offline could not be journalled", ltError);
    result.ResultCode = rc::db_error;
    result.ResultText = std::string(ResultCodeName(result.ResultCode));
    return result;
  }
  reg.WriteLog(
      "CompleteDocument: document %d of shift %d was accepted by the OFD but its journal row could "
      "not be committed; it is held until it is",
      {before.shift_document_number, before.fr_shift_number}, ltError);
  if (have_entry) {
    auto pending = std::make_shared<TPendingWrite>();
    pending->entry = std::move(entry);
    pending->restore = HeldState(reg);
    reg.SetPendingWrite(std::move(pending));
  } else {
    // Without a row to hold, at least the numbers the OFD has seen must stay spent.
    StoreRegister(reg);
  }
  return result;
}

}  // namespace korvane
