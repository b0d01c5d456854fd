// A long transaction list is held once while it is answered, plus the one masked copy its two
// log lines share (none where no sink takes them): the answer is written in its envelope as it
// grows, and its log lines are written from that copy without joining it to anything. Measured as
// the growth of the process's peak resident size while one list is answered, with every large block
// mapped on its own, so that a copy shows until it is freed and no longer.
#include <malloc.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "foundation/main_thread.h"
#include "service/service_harness.h"

namespace korvane::service_test {
namespace {

// The answer's size; the client drops the bytes as they come, so what grows is the service.
std::size_t ListAndDrop(std::uint16_t port, const std::string& body) {
  std::size_t total = 0;
  fakes::HttpStream(port, "POST", "/GetTransactionList", body,
                    "Authorization: Bearer " + std::string(kAdminPin) + "\r\n", {},
                    [&](std::string_view bytes) { total += bytes.size(); });
  return total;
}

struct TGrowth {
  std::size_t answer_bytes = 0;
  long peak_kb = 0;
};

// One register's 32,768 rows listed twice; the peak growth of the second answer.
TGrowth ListGrowth(TServiceHarness& h) {
  constexpr std::int64_t kOfd = 9701;
  TGrowth g;
  EXPECT_EQ(h.Call("SaveKKM", Body({{"ofd_id", kOfd}, {"ofd_uid", kFakeOfdUid}})).code, 0);
  const TAnswer deposit =
      h.Call("MoneyPlacement", Body({{"kkm_ofd_id", kOfd}, {"operation", 0}, {"sum", 100}}));
  EXPECT_EQ(deposit.code, 0) << deposit;
  for (int i = 0; i < 15; ++i) CopyJournalRows("1 = 1");

  const std::string body = Body({{"kkm_ofd_id", kOfd}});
  // The first call sets up what stays; its log lines are written before the count starts, and
  // the measured call's before it ends.
  ListAndDrop(h.Port(), body);
  SyncInMainThread([] {});
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  const long before_kb = StatusKB("VmRSS");
  g.answer_bytes = ListAndDrop(h.Port(), body);
  SyncInMainThread([] {});
  g.peak_kb = StatusKB("VmHWM") - before_kb;
  return g;
}

TEST(TransactionListMemory, ALongListIsHeldOnceAndLoggedFromOneCopy) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own allocator keeps freed blocks: sizes mean nothing there";
#endif
  ASSERT_EQ(::mallopt(M_MMAP_THRESHOLD, 256 * 1024), 1);
  TServiceHarness h;  // every answer is written to the log file too
  const TGrowth g = ListGrowth(h);
  ASSERT_GT(g.answer_bytes, 8u << 20);
  EXPECT_LE(static_cast<double>(g.peak_kb) * 1024, 2.5 * static_cast<double>(g.answer_bytes))
      << "peak growth " << g.peak_kb << " kB for an answer of " << g.answer_bytes / 1024 << " kB";
}

// Where no sink takes the answer's lines, no masked copy of it is made for them.
TEST(TransactionListMemory, AnUnloggedListIsHeldOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own allocator keeps freed blocks: sizes mean nothing there";
#endif
  ASSERT_EQ(::mallopt(M_MMAP_THRESHOLD, 256 * 1024), 1);
  TServiceHarness h(1);  // errors only: the answer's lines are not written
  const TGrowth g = ListGrowth(h);
  ASSERT_GT(g.answer_bytes, 8u << 20);
  // The answer and what its sending takes: about 1.6 times its size; a masked copy made for
  // nobody brings it to about 2.
  EXPECT_LE(static_cast<double>(g.peak_kb) * 1024, 1.75 * static_cast<double>(g.answer_bytes))
      << "peak growth " << g.peak_kb << " kB for an answer of " << g.answer_bytes / 1024 << " kB";
}

}  // namespace
}  // namespace korvane::service_test
