/*
 * Journals a fiscal document and stores the register in a single database transaction.
 * StoreRegister saves the register's JSON form and, on its first save, copies the new row ID back
 * into the register. JournalDocument inserts the journal row through SaveRequest, runs the
 * caller's `advance` once, then stores the register. If any step fails, it returns without
 * committing, so the transaction's destructor rolls everything back.
 */
#include "cashregister/document_journal.h"

#include "cashregister/journal.h"
#include "foundation/db_helpers.h"
#include "foundation/result_codes.h"

namespace korvane {

bool StoreRegister(TCashRegister& reg) {
  TDBConnection* connection = reg.GetFDConnection();
  if (!connection) return false;
  try {
    boost::json::object stored = reg.AsJSONObject();
    const bool saved = JSON_Object_Save(connection, stored, CashRegisterTableName.Get());
    // A first save gives the register its row id; later documents must find it.
    if (saved && reg.ID <= 0) {
      if (auto it = stored.find("ID"); it != stored.end() && it->value().is_int64())
        reg.ID = it->value().as_int64();
    }
    return saved;
  } catch (const std::exception& e) {
    reg.WriteLog("StoreRegister exception: [%s] %s",
                 {GetExceptionClassName(e), GetExceptionText(e)}, ltError);
    return false;
  }
}

TJournalOutcome JournalDocument(TCashRegister& reg, const proto::message::TRequest& request,
                                const proto::message::TResponse* response,
                                const std::function<void()>& advance) {
  // The flag lets run_advance be called on every path, including the catch block, while `advance`
  // still runs only once.
  bool advanced = false;
  const auto run_advance = [&] {
    if (!advanced && advance) advance();
    advanced = true;
  };
  TDBConnection* connection = reg.GetFDConnection();
  if (!connection) {
    SaveRequest(reg, &request, response, reg.req_num);  // logs the failure
    run_advance();
    return TJournalOutcome::kJournalFailed;
  }
  try {
    TDBTransaction transaction(*connection);
    const std::int64_t row = SaveRequest(reg, &request, response, reg.req_num);
    run_advance();
    // SaveRequest gives its row number, and zero or less means nothing was inserted.
    if (row <= 0) return TJournalOutcome::kJournalFailed;  // rolled back by the destructor
    // The register is stored inside the open transaction, so a failed save leaves the journal row
    // uncommitted as well.
    if (!StoreRegister(reg)) return TJournalOutcome::kJournalFailed;
    transaction.Commit();
    return TJournalOutcome::kCommitted;
  } catch (const std::exception& e) {
    reg.WriteLog("JournalDocument exception: [%s] %s",
                 {GetExceptionClassName(e), GetExceptionText(e)}, ltError);
    // If the exception came after the call at 337, this is a no-op; if it came earlier, the
    // counters advance here.
    run_advance();
    return TJournalOutcome::kJournalFailed;
  }
}

}  // namespace korvane
