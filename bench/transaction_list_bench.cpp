// GetTransactionList over HTTP, the service in the benchmark's process on its SQLite journal.
//
// transaction_list_shift_ms: one shift of 1,000 documents of one register, listed by its shift
// number, in a journal that also holds 1,000,000 rows of 500 other registers, against the same
// call before those rows were there: the list must grow with the register's shift, not with the
// journal.
//
// transaction_list_100k_rows: one register's 100,000 rows in one answer: the time, and the growth
// of the process's peak resident size while it is answered against the size of the answer's body
// (the client reads and drops the bytes, so the growth is the service's; the answer is sent while
// it is read, so the growth is a few pages, not the answer).

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "service/testing/http_service.h"
#include "tests/fakes/trade_requests.h"

namespace {

using namespace korvane;
using namespace korvane::service_test;
using namespace korvane::bench;
namespace json = boost::json;

constexpr std::uint32_t kShiftKKM = 9601, kLongKKM = 9602;
constexpr int kShiftDocuments = 1000;
constexpr int kLongRows = 100000;
constexpr int kRuns = 9;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

std::string Table() {
  return CashRegisterOperationsTableName.Get();
}

// The register's journal row number `ID`, copied `copies` times as the next documents of its
// shift, each a second older than the one before (a register makes one document at a time), or
// (other_registers) as rows of 500 other registers in shifts of 20,000, all of that row's time.
void CopyRow(std::int64_t id, int copies, bool other_registers) {
  const std::string kkm = other_registers ? "100000 + n.x % 500" : "o.`kkm_id`";
  const std::string shift = other_registers ? "1 + n.x / 20000" : "o.`fr_shift_number`";
  const std::string number =
      other_registers ? "1 + n.x % 20000" : "o.`shift_document_number` + n.x";
  const std::string date =
      other_registers ? "o.`request_date`"
                      : "strftime('%Y-%m-%d %H:%M:%f', o.`request_date`, '-' || n.x || ' seconds')";
  TDBConnectionPtr c = NewFDConnection(kKorvaneDBConnection);
  QueryExecSQL(*c, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                       std::to_string(copies) + ") INSERT INTO `" + Table() +
                       "` (`request_date`, `response_date`, `command`, `operation`, `req_num`, "
                       "`kkm_id`, `fr_shift_number`, `shift_document_number`, `is_offline`, "
                       "`is_processed`, `request_data`, `response_data`) SELECT " +
                       date +
                       ", o.`response_date`, o.`command`, o.`operation`, "
                       "o.`req_num`, " +
                       kkm + ", " + shift + ", " + number +
                       ", o.`is_offline`, o.`is_processed`, o.`request_data`, o.`response_data` "
                       "FROM n, (SELECT * FROM `" +
                       Table() + "` WHERE `ID` = " + std::to_string(id) + ") o");
  SafeFreeConnection(c);
}

std::int64_t LastRowID() {
  TDBConnectionPtr c = NewFDConnection(kKorvaneDBConnection);
  const std::int64_t id =
      QueryOpenSQL(*c, "SELECT MAX(`ID`) AS `n` FROM `" + Table() + "`").Row(0).AsInt64("n");
  SafeFreeConnection(c);
  return id;
}

// One sale on the register; its shift number.
std::int64_t Sell(TServiceHarness& h, std::uint32_t ofd_id) {
  const TAnswer saved =
      h.Call("SaveKKM", Body({{"ofd_id", ofd_id}, {"ofd_uid", std::string(kFakeOfdUid)}}));
  if (saved.code != 0) throw std::runtime_error("SaveKKM: " + saved.body);
  const TAnswer sold = h.Call("TradeOperation", Body(fakes::CashSaleBody(ofd_id)));
  if (sold.code != 0) throw std::runtime_error("TradeOperation: " + sold.body);
  return sold.data.at("fr_shift_number").to_number<std::int64_t>();
}

// A POST whose answer is read and dropped; the size of the answer's body as the client reads it
// (de-chunked, without the head), 0 unless it came whole with status 200.
std::size_t PostAndDrop(std::uint16_t port, const std::string& name, const std::string& body) {
  fakes::TAnswerReader reader;
  std::size_t total = 0;
  fakes::HttpStream(port, "POST", "/" + name, body,
                    "Authorization: Bearer " + std::string(kAdminPin) + "\r\n", {},
                    [&](std::string_view bytes) {
                      reader.Feed(bytes, [&](std::string_view part) { total += part.size(); });
                    });
  return reader.Head().starts_with("HTTP/1.1 200") && reader.Complete() ? total : 0;
}

double ListMs(TServiceHarness& h, const std::string& body, std::size_t& bytes) {
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i)
    runs.push_back(TimeUs([&] { bytes = PostAndDrop(h.Port(), "GetTransactionList", body); }) /
                   1000.0);
  if (bytes == 0) throw std::runtime_error("GetTransactionList was not answered 200");
  return Median(runs);
}

void ShiftInAFullJournal(TServiceHarness& h) {
  const std::int64_t shift = Sell(h, kShiftKKM);
  CopyRow(LastRowID(), kShiftDocuments - 1, false);
  const std::string body = Body({{"kkm_ofd_id", kShiftKKM}, {"shift_number", shift}});
  std::size_t bytes = 0;
  const double alone = ListMs(h, body, bytes);
  const int rest = EnvInt("KORVANE_BENCH_JOURNAL_ROWS", 1000000);
  const double fill_s = TimeUs([&] { CopyRow(LastRowID(), rest, true); }) / 1e6;
  const double full = ListMs(h, body, bytes);
  std::printf(
      "INFO transaction_list shift documents=%d answer_bytes=%zu other_rows=%d "
      "fill_s=%.1f\n",
      kShiftDocuments, bytes, rest, fill_s);
  PrintLine("transaction_list_shift_ms", full, "ms(ref=same_shift_empty_journal)", alone,
            "ratio<=1.50", alone > 0 && full <= 1.5 * alone);
}

struct TLongList {
  double ms = 0;
  std::size_t bytes = 0;
  long growth_kb = 0;
};

TLongList LongList(TServiceHarness& h) {
  Sell(h, kLongKKM);
  CopyRow(LastRowID(), kLongRows - 1, false);
  const std::string body = Body({{"kkm_ofd_id", kLongKKM}});
  PostAndDrop(h.Port(), "GetTransactionList", body);  // warm
  SyncInMainThread([] {});
  // What the warm call freed goes back, so that the measured call cannot grow into it unseen;
  // the peak resident size starts again from the current one.
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long rss_before = StatusKB("VmRSS");
  TLongList r;
  r.ms = TimeUs([&] { r.bytes = PostAndDrop(h.Port(), "GetTransactionList", body); }) / 1000.0;
  SyncInMainThread([] {});  // its log lines are written within the count
  r.growth_kb = StatusKB("VmHWM") - rss_before;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  // Every large block mapped on its own and unmapped when freed: a copy of the answer shows in
  // the peak until it is freed, and a block freed earlier cannot hide one.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  try {
    TLongList logged, quiet;
    {
      TServiceHarness h;  // the default levels: every answer is written to the log file too
      if (only.empty() || only == "shift") ShiftInAFullJournal(h);
      if (only.empty() || only == "long") logged = LongList(h);
    }
    if (only.empty() || only == "long") {
      TServiceHarness h(1);  // errors only: the answer's own cost
      quiet = LongList(h);
      const double answer_kb = logged.bytes / 1024.0;
      std::printf(
          "INFO transaction_list 100k_rows ms=%.1f answer_bytes=%zu rss_growth_kb=%ld; with the "
          "log file at errors only: ms=%.1f rss_growth_kb=%ld\n",
          logged.ms, logged.bytes, logged.growth_kb, quiet.ms, quiet.growth_kb);
      PrintLine("transaction_list_100k_rows", static_cast<double>(logged.growth_kb),
                "kB_rss_growth(ref=answer_kB)", answer_kb, "ratio<=1.50",
                logged.bytes > 0 && logged.growth_kb <= 1.5 * answer_kb);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transaction_list_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
