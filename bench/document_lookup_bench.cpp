// document_lookup_1m_vs_10k_history: one document looked up (GetOperationData, what GetDocument
// and GetDocumentImage read) in a register with 1,000,000 rows of its own history, against the
// same lookup in a register with 10,000, on encrypted SQLite and on PostgreSQL when
// KORVANE_TEST_PG_* name a server (bench/document_lookup.sh starts one). Both registers share
// the journal; rounds alternate between them and the medians of the rounds are compared.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "cashregister/journal/journal.h"
#include "foundation/core/main_thread.h"
#include "foundation/db/db_helpers.h"
#include "tests/fakes/ofd_test_messages.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane;
using namespace korvane::bench;

// Rows per shift in the filled history. Document index n (from 0) maps to shift 1 + n / 20000 and
// number 1 + n % 20000, so n = 25000 is shift 2, document 5001.
constexpr int kShiftRows = 20000;
// The round count is odd, so Median (index 0.5 * 9 = 4 of the sorted values) is the true middle
// round.
constexpr int kRounds = 9;
constexpr int kLookupsPerRound = 50;

// The fallback applies only when the variable is unset. A non-numeric value gives atoi's 0.
int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The register's one journalled row copied as `rows` documents in shifts of 20,000 from shift 1.
void FillHistory(TDBConnection& c, std::int64_t kkm_id, int rows) {
  // The recursive CTE yields x = 0 .. rows-1. Cross-joining it with the register's lowest-ID row
  // copies that row `rows` times, changing only the shift and document numbers.
  const std::string table = OperationsTable();
  QueryExecSQL(
      c, "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < " +
             std::to_string(rows - 1) + ") INSERT INTO `" + table +
             "` (`request_date`, `response_date`, `command`, `operation`, `req_num`, `kkm_id`, "
             "`fr_shift_number`, `shift_document_number`, `is_offline`, `is_processed`, "
             "`request_data`, `response_data`) SELECT o.`request_date`, o.`response_date`, "
             "o.`command`, o.`operation`, o.`req_num`, o.`kkm_id`, 1 + n.x / " +
             std::to_string(kShiftRows) + ", 1 + n.x % " + std::to_string(kShiftRows) +
             ", o.`is_offline`, o.`is_processed`, o.`request_data`, o.`response_data` FROM n, "
             "(SELECT * FROM `" + table + "` WHERE `kkm_id` = " + std::to_string(kkm_id) +
             " ORDER BY `ID` LIMIT 1) o");
}

// Median microseconds of one lookup of documents spread over the register's history.
double LookupUs(TCashRegister& reg, int rows, int round) {
  std::vector<double> us;
  for (int i = 0; i < kLookupsPerRound; ++i) {
    // Lookups are spread evenly as odd fractions (2k+1)/100 of the history, and each round shifts
    // k by 7 so rounds hit different documents. With 10,000 rows, round 0, i 0 gives n = 100;
    // round 1, i 49 gives 113 * 100 = 11300, which wraps to 1300. The long long product keeps
    // larger KORVANE_BENCH_JOURNAL_ROWS values from overflowing int.
    const int n = static_cast<int>((static_cast<long long>(rows) * (2 * (i + round * 7) + 1) /
                                    (2 * kLookupsPerRound)) % rows);
    proto::message::TRequest request;
    proto::message::TResponse response;
    int code = -1;
    // Only the GetOperationData call is timed. The result code is checked afterwards.
    us.push_back(TimeUs([&] {
      code = GetOperationData(reg, 1 + n / kShiftRows, 1 + n % kShiftRows, request, response)
                 .ResultCode;
    }));
    // A failed lookup throws out of Run, and main then exits with 1 after cleanup.
    if (code != 0) throw std::runtime_error("document not found");
  }
  return Median(us);
}

void Run(const char* driver, const std::string& def) {
  const int big_rows = EnvInt("KORVANE_BENCH_JOURNAL_ROWS", 1000000), small_rows = 10000;
  {
    TDBConnectionPtr conn = NewFDConnection(def);
    // Recreates the journal table so that earlier rows cannot change the history sizes.
    QueryExecSQL(*conn, "DROP TABLE IF EXISTS `" + OperationsTable() + "`");
    if (!CreateOperationsTable(conn)) throw std::runtime_error("cannot create the journal");
  }
  TCashRegister big, small;
  // The distinct IDs keep each register's rows apart by kkm_id in the one shared table.
  big.ID = 1;
  small.ID = 2;
  big.ofd_id = 9001;
  small.ofd_id = 9002;
  double fill_s = 0;
  {
    TDBConnectionPtr conn = NewFDConnection(def);
    for (TCashRegister* reg : {&big, &small}) {
      reg->SetDBConnectionName(def);
      const auto request = fakes::MoneyPlacementRequest(proto::report::MONEY_PLACEMENT_DEPOSIT,
                                                        TMoney{10000});
      proto::message::TResponse response;
      response.set_command(proto::message::COMMAND_MONEY_PLACEMENT);
      response.mutable_result()->set_result_code(0);
      // This single saved row per register is the source that FillHistory copies.
      if (SaveRequest(*reg, &request, &response, 1) <= 0) throw std::runtime_error("no row");
    }
    // The row itself stays as document 0 of shift 0; its copies are the history.
    fill_s = TimeUs([&] {
               FillHistory(*conn, big.ID, big_rows);
               FillHistory(*conn, small.ID, small_rows);
               // ANALYZE runs only on PostgreSQL, so the planner has statistics for the
               // bulk-filled table before the lookups.
               if (conn->DriverID() == diPostgreSQL)
                 QueryExecSQL(*conn, "ANALYZE `" + OperationsTable() + "`");
             }) /
             1e6;
  }
  std::vector<double> big_us, small_us;
  for (int round = 0; round < kRounds; ++round) {
    // Even rounds look up in the big register first and odd rounds in the small one first.
    BothInTurn(
        round, [&] { big_us.push_back(LookupUs(big, big_rows, round)); },
        [&] { small_us.push_back(LookupUs(small, small_rows, round)); });
  }
  big.SetDBConnectionName("");
  small.SetDBConnectionName("");
  {
    TDBConnectionPtr conn = NewFDConnection(def);
    QueryExecSQL(*conn, "DROP TABLE IF EXISTS `" + OperationsTable() + "`");
  }
  // Each side's figure is the median over rounds of each round's median lookup.
  const double b = Median(big_us), s = Median(small_us);
  std::printf("INFO document_lookup %s history_rows=%d/%d fill_s=%.1f lookup_us=%.1f/%.1f\n",
              driver, big_rows, small_rows, fill_s, b, s);
  const std::string name = std::string("document_lookup_1m_vs_10k_history_") + driver;
  // PrintLine reports b / s as the ratio. The line passes when b <= 1.5 * s, so with s = 40 us any
  // b up to 60 us passes.
  PrintLine(name.c_str(), b, "us", s, "ratio<=1.50", s > 0 && b <= 1.5 * s);
}

}  // namespace

int main() {
  SetMainThread();
  const fs::path dir =
      fs::temp_directory_path() / ("korvane_document_lookup_bench_" + std::to_string(::getpid()));
  // Clears anything already at this process-id path before the encrypted SQLite file is created.
  fs::remove_all(dir);
  fs::create_directories(dir);
  CashRegisterOperationsTableName.Set("operations_lookup_bench");
  AddSQLiteConnectionDef((dir / "KRVNE1V1.db").string(), "BenchLookupSQLite", DBSaltSetting());
  int rc = 0;
  try {
    Run("sqlite", "BenchLookupSQLite");
    // PostgreSQL is measured only when KORVANE_TEST_PG_HOST is non-empty, and only after the
    // SQLite run has succeeded.
    if (!Env("KORVANE_TEST_PG_HOST").empty()) {
      AddPGConnectionDef(Env("KORVANE_TEST_PG_DATABASE"), "BenchLookupPG",
                         Env("KORVANE_TEST_PG_HOST"),
                         static_cast<std::uint16_t>(std::atoi(Env("KORVANE_TEST_PG_PORT").c_str())),
                         Env("KORVANE_TEST_PG_USER"), Env("KORVANE_TEST_PG_PASSWORD"));
      Run("postgresql", "BenchLookupPG");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "document_lookup_bench: %s\n", e.what());
    rc = 1;
  }
  // Cleanup runs after both success and failure, so the temporary directory and connection
  // definitions never outlive the program.
  RemoveAllConnectionDefs();
  fs::remove_all(dir);
  return rc;
}
