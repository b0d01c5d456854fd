// A long transaction list is sent while it is read, so the service never holds it whole, and its
// log lines show it up to the bound of a logged body. Counted two ways while one list is
// answered: the peak of the bytes the process holds through operator new (counted by this test
// binary, exact whatever the load), which holding the answer whole would raise by its size; and
// the growth of the process's peak resident size, with every large block mapped on its own so
// that a copy shows until it is freed and no longer, less the growth of SQLite's own memory (a
// session's page cache, bounded by its size setting, not by the answer).
#include <malloc.h>
#include <sqlcipher/sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "foundation/core/logger.h"
#include "foundation/core/main_thread.h"
#include "service/testing/http_service.h"

namespace {

// The bytes held through operator new, and their peak since the last reset.
std::atomic<std::int64_t> g_held{0}, g_held_peak{0};
constexpr std::size_t kSizeSlot = alignof(std::max_align_t);  // each block's size, before it

}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size + kSizeSlot);
  if (!block) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const std::int64_t held = g_held.fetch_add(static_cast<std::int64_t>(size)) +
                            static_cast<std::int64_t>(size);
  for (std::int64_t peak = g_held_peak.load(); held > peak;)
    if (g_held_peak.compare_exchange_weak(peak, held)) break;
  return static_cast<char*>(block) + kSizeSlot;
}

void operator delete(void* p) noexcept {
  if (!p) return;
  char* block = static_cast<char*>(p) - kSizeSlot;
  g_held.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(block)));
  std::free(block);
}

void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace korvane::service_test {
namespace {

// The answer's body as a client reads it (de-chunked); the client drops the bytes as they come,
// so what grows is the service.
struct TDropped {
  std::size_t body_bytes = 0;
  bool complete = false;
};

TDropped ListAndDrop(std::uint16_t port, const std::string& body) {
  TDropped d;
  fakes::TAnswerReader reader;
  fakes::HttpStream(port, "POST", "/GetTransactionList", body,
                    "Authorization: Bearer " + std::string(kAdminPin) + "\r\n", {},
                    [&](std::string_view bytes) {
                      reader.Feed(bytes, [&](std::string_view part) { d.body_bytes += part.size(); });
                    });
  d.complete = reader.HasHead() && reader.Complete();
  return d;
}

std::string LogText(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".log") {
      std::ifstream in(e.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  return all;
}

struct TGrowth {
  std::size_t answer_bytes = 0;
  long peak_kb = 0;
  long database_kb = 0;  // the peak growth of SQLite's own memory, its page cache above all
  std::int64_t held_peak = 0;  // the peak growth of the bytes held through operator new
  std::string log;  // what the measured call added to the log files
};

// One register's 131,072 rows listed three times; the peak growth of the third answer. The
// answer is several times what the database's cache and the allocator's own ways may add.
TGrowth ListGrowth(TServiceHarness& h) {
  constexpr std::int64_t kOfd = 9701;
  TGrowth g;
  EXPECT_EQ(h.Call("SaveKKM", Body({{"ofd_id", kOfd}, {"ofd_uid", kFakeOfdUid}})).code, 0);
  const TAnswer deposit =
      h.Call("MoneyPlacement", Body({{"kkm_ofd_id", kOfd}, {"operation", 0}, {"sum", 100}}));
  EXPECT_EQ(deposit.code, 0) << deposit;
  for (int i = 0; i < 17; ++i) CopyJournalRows("1 = 1");

  const std::string body = Body({{"kkm_ofd_id", kOfd}});
  // The first calls set up what stays, the page caches of the two sessions a list and its
  // register take turns with among them; their log lines are written before the count starts,
  // and the measured call's before it ends.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(ListAndDrop(h.Port(), body).complete);
  SyncInMainThread([] {});
  const std::size_t log_before = LogText(h.Dir()).size();
  ::malloc_trim(0);
  // The peaks start again from now. The list's session of the pool may be one whose page cache
  // has not read the journal yet, whatever ran before: that cache is bounded by its size
  // setting, not by the answer, and is counted apart.
  sqlite3_int64 sqlite_before = 0, sqlite_peak = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &sqlite_before, &sqlite_peak, 1);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before_kb = StatusKB("VmRSS");
  const std::int64_t held_before = g_held.load();
  g_held_peak.store(held_before);
  const TDropped measured = ListAndDrop(h.Port(), body);
  SyncInMainThread([] {});
  g.peak_kb = StatusKB("VmHWM") - before_kb;
  g.held_peak = g_held_peak.load() - held_before;
  sqlite3_int64 sqlite_now = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &sqlite_now, &sqlite_peak, 0);
  g.database_kb = static_cast<long>((sqlite_peak - sqlite_before) / 1024);
  EXPECT_TRUE(measured.complete);
  g.answer_bytes = measured.body_bytes;
  g.log = LogText(h.Dir()).substr(log_before);
  return g;
}

// `rss_bound`: of the answer's size, what the resident size may grow besides SQLite's memory.
void ExpectBoundedPeak(const TGrowth& g, double rss_bound) {
  ASSERT_GT(g.answer_bytes, 32u << 20);
  const double answer = static_cast<double>(g.answer_bytes);
  // Streamed, the list holds a few pages at a time; held whole, at least its size.
  EXPECT_LE(static_cast<double>(g.held_peak), 0.25 * answer)
      << "held at the peak " << g.held_peak / 1024 << " kB more for an answer of "
      << g.answer_bytes / 1024 << " kB";
  EXPECT_LE(static_cast<double>(g.peak_kb - g.database_kb) * 1024, rss_bound * answer)
      << "peak growth " << g.peak_kb << " kB (" << g.database_kb << " kB of it the database's)"
      << " for an answer of " << g.answer_bytes / 1024 << " kB";
}

TEST(TransactionListMemory, ALongListIsSentWhileReadAndLoggedUpToTheBound) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own allocator keeps freed blocks: sizes mean nothing there";
#endif
  ASSERT_EQ(::mallopt(M_MMAP_THRESHOLD, 256 * 1024), 1);
  TServiceHarness h;  // every answer is written to the log file too
  const TGrowth g = ListGrowth(h);
  ExpectBoundedPeak(g, 2.5);
  // Its two answer lines show the bound and name the rest.
  EXPECT_LE(g.log.size(), 2 * kLoggedBodyBytes + 16 * 1024);
  std::size_t notes = 0;
  for (std::size_t kept = kLoggedBodyBytes - 3; kept <= kLoggedBodyBytes; ++kept)
    for (std::size_t at = g.log.find(LeftOutNote(g.answer_bytes - kept)); at != std::string::npos;
         at = g.log.find(LeftOutNote(g.answer_bytes - kept), at + 1))
      ++notes;
  EXPECT_EQ(notes, 2u);
}

// Where no sink takes the answer's lines, nothing of it is kept for them either.
TEST(TransactionListMemory, AnUnloggedListIsSentWhileRead) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own allocator keeps freed blocks: sizes mean nothing there";
#endif
  ASSERT_EQ(::mallopt(M_MMAP_THRESHOLD, 256 * 1024), 1);
  TServiceHarness h(1);  // errors only: the answer's lines are not written
  ExpectBoundedPeak(ListGrowth(h), 1.75);
}

}  // namespace
}  // namespace korvane::service_test
