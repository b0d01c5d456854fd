#include "cashregister/journal/lifetime_totals.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "cashregister/engine/document_journal.h"
#include "cashregister/journal/journal_store.h"
#include "cashregister/proto/message.pb.h"
#include "foundation/core/format.h"
#include "foundation/core/utils.h"

namespace korvane {
namespace {

// In report order: tickets buy, buy return, sell, sell return, then money placements deposit
// and withdrawal.
constexpr std::array<TJournalKind, 6> kKinds = {{{1, 0}, {1, 1}, {1, 2}, {1, 3}, {6, 0}, {6, 1}}};
static_assert(proto::message::COMMAND_TICKET == 1 && proto::message::COMMAND_MONEY_PLACEMENT == 6);

std::int64_t& Count(TLifetimeTotals& totals, int kind) {
  return kind < 4 ? totals.tickets[kind] : totals.placements[kind - 4];
}

std::string Describe(const TLifetimeTotals& t) {
  std::string text = "tickets";
  for (const std::int64_t n : t.tickets) text += " " + std::to_string(n);
  text += ", placements";
  for (const std::int64_t n : t.placements) text += " " + std::to_string(n);
  return text + ", row " + std::to_string(t.row_id);
}

}  // namespace

int LifetimeKind(int command, int operation) {
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i].command == command && kKinds[i].operation == operation)
      return static_cast<int>(i);
  return -1;
}

std::string LifetimeTotalsCheck(const TLifetimeTotals& totals) {
  return MD5Hex("lifetime totals / " + Describe(totals));
}

void SealLifetimeTotals(TLifetimeTotals& totals) {
  totals.check = LifetimeTotalsCheck(totals);
}

std::int64_t NewestCountedRow(TDBConnection& connection, std::int64_t kkm_id) {
  return ReadNewestRowOfKinds(connection, kkm_id, kKinds);
}

TLifetimeTotals CountLifetimeTotals(TDBConnection& connection, std::int64_t kkm_id) {
  TLifetimeTotals totals;
  // The newest row first: a row that came in between is then counted but not named, so the next
  // check counts again rather than trusting counts that miss it.
  totals.row_id = NewestCountedRow(connection, kkm_id);
  if (totals.row_id > 0) {
    const std::vector<std::int64_t> counts = CountRowsOfKinds(connection, kkm_id, kKinds);
    for (std::size_t i = 0; i < kKinds.size(); ++i) Count(totals, static_cast<int>(i)) = counts[i];
  }
  SealLifetimeTotals(totals);
  return totals;
}

bool CountJournalRow(TCashRegister& reg, TDBConnection& connection, int command, int operation,
                     std::int64_t row_id, int sign) {
  const int kind = LifetimeKind(command, operation);
  if (kind < 0 || !reg.LifetimeTotalsChecked()) return false;
  TLifetimeTotals& totals = reg.lifetime_totals;
  std::int64_t& count = Count(totals, kind);
  if (count + sign < 0) {
    // A row they never held: left to the next check.
    reg.SetLifetimeTotalsCheckedID(0);
    return false;
  }
  count += sign;
  totals.row_id = sign > 0 ? std::max(totals.row_id, row_id) : NewestCountedRow(connection, reg.ID);
  SealLifetimeTotals(totals);
  return true;
}

void AdoptNewRegisterRow(TCashRegister& reg, TDBConnection& connection) {
  // An ID the journal knows (a row ID given again after a register was deleted) keeps the
  // journal's rows of it counted, as the report always counted them.
  if (NewestCountedRow(connection, reg.ID) != 0) return;
  reg.lifetime_totals = TLifetimeTotals{};
  SealLifetimeTotals(reg.lifetime_totals);
  reg.SetLifetimeTotalsCheckedID(reg.ID);
}

void VerifyLifetimeTotals(TCashRegister& reg) {
  TDBConnection* connection = reg.GetFDConnection();
  if (!connection) throw EDBError("no connection");
  if (reg.ID <= 0) throw EDBError("the register has no row id");
  TLifetimeTotals& kept = reg.lifetime_totals;
  const bool sealed = kept.check == LifetimeTotalsCheck(kept);
  if (sealed && NewestCountedRow(*connection, reg.ID) == kept.row_id) {
    reg.SetLifetimeTotalsCheckedID(reg.ID);
    return;
  }
  const TLifetimeTotals journal = CountLifetimeTotals(*connection, reg.ID);
  const bool absent = kept.check.empty();
  if (absent) {
    if (journal.row_id > 0)
      reg.WriteLog("Lifetime totals counted from the journal: %s", {Describe(journal)});
  } else {
    reg.WriteLog(
        "Lifetime totals do not match the journal (kept: %s%s; journal: %s): counted again",
        {Describe(kept), sealed ? "" : ", check value wrong", Describe(journal)}, ltError);
  }
  const bool changed = !(kept == journal);
  kept = journal;
  reg.SetLifetimeTotalsCheckedID(reg.ID);
  // Stored now, so the next load finds them; a register without counted rows stores them with
  // its next document.
  if (changed && (journal.row_id > 0 || !absent) && !StoreLifetimeTotals(reg))
    reg.WriteLog(
        "Lifetime totals: the counted totals could not be stored; counted again at the "
        "next load",
        ltError);
}

void CheckLifetimeTotalsOnLoad(TCashRegister& reg) {
  TDBConnection* connection = reg.GetFDConnection();
  if (reg.ID <= 0 || reg.LifetimeTotalsChecked() || !connection) return;
  // A session taken for the check goes back at once: a request that reads through a connection
  // of its own (a transaction list, an image) must not hold a second one with its cache.
  const bool had_session = connection->Connected();
  try {
    VerifyLifetimeTotals(reg);
  } catch (const std::exception& e) {
    reg.WriteLog("Lifetime totals could not be checked: [%s] %s",
                 {GetExceptionClassName(e), GetExceptionText(e)}, ltError);
  }
  if (!had_session) connection->Close();
}

}  // namespace korvane
