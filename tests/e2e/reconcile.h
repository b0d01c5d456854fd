// What the OFD holds against what the journal holds, after a run of the service under load:
// every document once on each side, no request or document number serving two documents, every
// document answered 200 journalled, and every drawer equal to what its journal rows moved.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/service_load.h"

namespace korvane::e2e {

// One journal row, read straight from the service's database.
struct TJournalRow {
  std::int64_t id = 0;
  std::uint32_t ofd_id = 0;
  int command = 0;
  std::uint16_t req_num = 0;
  std::uint32_t fr_shift_number = 0, shift_document_number = 0;
  bool is_offline = false, is_processed = false;
  std::int64_t drawer_change = 0;  // in the service's money units (1/10000)
};

struct TJournal {
  std::vector<TJournalRow> rows;
  std::map<std::uint32_t, std::int64_t> cash_sum;  // by ofd_id, as the registers are stored
};

// Reads the journal and the registers of a stopped or running service (SQLite file or server).
TJournal ReadJournal(const TE2eService& service);
// The journal's offline rows not yet uploaded, counted by the database (cheap enough to poll).
std::size_t WaitingRows(const TE2eService& service);

struct TReconciliation {
  std::size_t answered = 0;           // documents answered 200
  std::size_t at_ofd = 0;             // distinct documents the OFD accepted
  std::size_t journaled = 0;          // journal rows of documents
  std::size_t lost = 0;               // answered 200, yet neither at the OFD nor in the journal
  std::size_t queued = 0;             // journal rows of documents the OFD has not received
  std::size_t unjournaled = 0;        // documents at the OFD (or answered) that the journal lacks
  std::size_t doubled = 0;            // a number serving two documents, or one document twice
  std::vector<std::string> problems;  // one line each, the first few
};

// The comparison; the journal must have no offline rows waiting (upload them first).
TReconciliation Reconcile(const std::vector<fakes::TReceivedFrame>& frames, const TJournal& journal,
                          const std::vector<TCall>& calls);

}  // namespace korvane::e2e
