// A register on encrypted SQLite with its journal, talking to the fake OFD on 127.0.0.1, with a
// manual clock, the link's limits shortened and its own log read back as text.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cashregister/journal/cash_register.h"
#include "cashregister/journal/journal.h"
#include "cashregister/journal/journal_store.h"
#include "cashregister/ofd/ofd_link.h"
#include "cashregister/proto/proto_codec.h"
#include "fake_ofd_server.h"
#include "foundation/core/logger.h"
#include "foundation/core/main_thread.h"
#include "foundation/core/utils.h"
#include "foundation/db/db_helpers.h"
#include "ofd_test_messages.h"

namespace korvane::kkm_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const TDateTime kStart = EncodeDateTime({2024, 5, 1, 13, 45, 10, 123});

// A journal row as the tests look at it: the store's entry with its request decoded.
struct TJournalRow : TJournalEntry {
  bool has_response = false;
  proto::message::TRequest request;
};

// The whole journal, by ID.
inline std::vector<TJournalRow> ReadJournalRows(TDBConnection& connection) {
  const TJournalRows read = ReadEveryJournalRow(connection);
  std::vector<TJournalRow> rows;
  for (std::size_t i = 0; i < read.size(); ++i) {
    TJournalEntry entry = read[i];
    const bool answered = !entry.response_data.IsNull();
    TJournalRow row{std::move(entry), answered, {}};
    if (!row.request_data.IsNull()) Decode(row.request, JournalBytes(row.request_data));
    rows.push_back(std::move(row));
  }
  return rows;
}

class OfdRegisterTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kOfdId = 5150;

  void SetUp() override {
    SetMainThread();
    SetClock(&clock_);
    saved_options_ = OfdLinkOptions();
    SetOfdLinkOptions({300ms, 300ms});
    static std::atomic<int> counter{0};
    const std::string n = std::to_string(::getpid()) + "_" + std::to_string(++counter);
    dir_ = fs::temp_directory_path() / ("korvane_kkm_" + n);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "db");
    def_ = "KorvaneKkmTest" + n;
    AddSQLiteConnectionDef((dir_ / "db" / "KRVNE1V1.db").string(), def_, DBSaltSetting());
    conn_ = NewFDConnection(def_);
    ASSERT_TRUE(CreateRegisterTables(conn_));

    TLogger logger;
    logger.LogDirectory = (dir_ / "logs").string();
    logger.log_level_to_file = llAll;
    reg_.SetLogger(logger);
    reg_.SetEventTimestamp(99);
    reg_.ofd_id = kOfdId;
    reg_.ofd_token = 777;
    reg_.ID = 3;
    reg_.req_num = 10;
    reg_.fr_shift_number = 4;
    reg_.shift_document_number = 2;
    reg_.SetOFD(fakes::LoopbackOfdRecord(server_.Port()));
    // The register's row 3 exists, as for a register the service loaded: documents store the
    // register with their rows and keep its request number there before sending.
    QueryExecSQL(
        *conn_,
        "INSERT INTO `" + CashRegisterTableName.Get() + "` (`ID`, `Object`) VALUES (3, :p0)",
        {{"p0", reg_.AsJSON()}});
    reg_.SetDBConnectionName(def_);
  }

  void TearDown() override {
    reg_.SetDBConnectionName("");
    SafeFreeConnection(conn_);
    RemoveConnectionDef(def_);
    SetOfdLinkOptions(saved_options_);
    SetClock(nullptr);
    CloseLogSinks();
    fs::remove_all(dir_);
  }

  // The register's log lines without their stamp and request id, in order.
  std::vector<std::string> LogLines() {
    std::vector<fs::path> files;
    if (fs::exists(dir_ / "logs"))
      for (const auto& e : fs::recursive_directory_iterator(dir_ / "logs"))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      for (std::string line; std::getline(in, line, '\n');) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto at = line.find("[99] ");
        lines.push_back(at == std::string::npos ? line : line.substr(at + 5));
      }
    }
    return lines;
  }
  bool Logged(const std::string& line) {
    const auto lines = LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::size_t CountLogged(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : LogLines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  // A document completed offline, journalled as the operations do it.
  std::int64_t JournalOffline(proto::message::TRequest request, std::uint16_t number) {
    const bool was = reg_.is_offline;
    reg_.is_offline = true;
    const std::int64_t id = SaveRequest(reg_, &request, nullptr, number);
    reg_.is_offline = was;
    return id;
  }

  std::vector<TJournalRow> JournalRows() { return ReadJournalRows(*conn_); }

  // Inserts into the journal fail from now on.
  void BreakJournalInserts() {
    QueryExecSQL(*conn_,
                 "CREATE TRIGGER `no_insert` BEFORE INSERT ON `" +
                     CashRegisterOperationsTableName.Get() +
                     "` BEGIN SELECT RAISE(ABORT, 'journal broken'); END;",
                 {});
  }

  TManualClock clock_{kStart};
  TOfdLinkOptions saved_options_;
  fs::path dir_;
  std::string def_;
  TDBConnectionPtr conn_;
  fakes::TFakeOfdServer server_;
  TCashRegister reg_;
};

}  // namespace korvane::kkm_test
