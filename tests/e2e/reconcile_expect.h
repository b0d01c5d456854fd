// The end of a run under load as the tests judge it: the journal read once nothing waits for
// upload, and every finding of the comparison as a failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/e2e/reconcile.h"

namespace korvane::e2e {

inline int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// The journal once its offline rows are uploaded (a document whose fate a crash left open waits
// there until the background upload sends it again); the service is stopped before the last read.
inline TJournal UploadedJournal(TE2eService& service) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (WaitingRows(service) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(500ms);
  service.Process().Signal(SIGTERM);
  service.Process().WaitExit(20s);
  return ReadJournal(service);
}

inline void ExpectReconciled(const TReconciliation& r) {
  EXPECT_EQ(r.lost, 0u);
  EXPECT_EQ(r.queued, 0u);
  EXPECT_EQ(r.unjournaled, 0u);
  EXPECT_EQ(r.doubled, 0u);
  EXPECT_EQ(r.at_ofd, r.journaled);
  for (const auto& line : r.problems) ADD_FAILURE() << line;
}

}  // namespace korvane::e2e
