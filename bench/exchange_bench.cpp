// The OFD exchange and the journal insert, each against its floor measured in the same run.
//
// ofd_exchange_vs_bare_tcp: SendRequest (number, service data, framing, connect, send, receive,
// decode, token) against the fake OFD on 127.0.0.1 versus a bare blocking connect-send-receive
// of the same frame bytes to the same server.
// journal_insert_sqlite: SaveRequest rows per second on the service's encrypted SQLite at
// synchronous FULL versus the same library without a key. journal_insert_postgresql and
// journal_insert_mysql, when KORVANE_TEST_PG_* / KORVANE_TEST_MYSQL_* name servers
// (scripts/dbservers): SaveRequest against a plain single-row insert of the same bytes into a
// two-column table of the same server, committed on its own (autocommit), as the journal's is.
//
// Pairs are measured in alternating rounds so both sides see the same disk and scheduler drift;
// the figure is the median of the per-round ratios.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "cashregister/engine/ofd_exchange.h"
#include "cashregister/journal/journal.h"
#include "cashregister/ofd/ofd_frame.h"
#include "cashregister/proto/proto_codec.h"
#include "foundation/core/main_thread.h"
#include "foundation/core/utils.h"
#include "foundation/db/db_helpers.h"
#include "tests/fakes/fake_ofd_server.h"
#include "tests/fakes/ofd_test_messages.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane;
using boost::asio::ip::tcp;

constexpr int kRounds = 5;

const fs::path kDir =
    fs::temp_directory_path() / ("korvane_exchange_bench_" + std::to_string(::getpid()));

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

proto::message::TRequest Deposit() {
  return fakes::MoneyPlacementRequest(proto::report::MONEY_PLACEMENT_DEPOSIT, TMoney{123400}, 1);
}

// A register on one connection definition, journalling into its own file or database.
struct TBenchRegister {
  TBenchRegister(std::string label_, std::string def_, std::uint16_t ofd_port)
      : label(std::move(label_)), def(std::move(def_)) {
    conn = NewFDConnection(def);
    QueryExecSQL(*conn, "DROP TABLE IF EXISTS `" + CashRegisterOperationsTableName.Get() + "`");
    if (!CreateRegisterTables(conn)) throw EDBError("cannot create the journal");
    reg.ofd_id = 5150;
    reg.ofd_token = 777;
    reg.ID = 3;
    reg.req_num = 1;
    reg.fr_shift_number = 1;
    reg.shift_document_number = 1;
    reg.SetOFD(fakes::LoopbackOfdRecord(ofd_port));
    reg.SetDBConnectionName(def);
  }
  ~TBenchRegister() {
    try {
      QueryExecSQL(*conn, "DROP TABLE IF EXISTS `" + CashRegisterOperationsTableName.Get() + "`");
    } catch (const std::exception&) {
    }
    reg.SetDBConnectionName("");
    SafeFreeConnection(conn);
  }
  std::string label, def;
  TDBConnectionPtr conn;
  TCashRegister reg;
};

std::vector<std::unique_ptr<TBenchRegister>> g_journals;  // [0] encrypted, [1] plain, then servers
std::string g_frame;                                      // the bytes SendRequest sent

// Each run gets a fake OFD of its own, so that no run meets connections another left.
void UseServer(TCashRegister& reg, const fakes::TFakeOfdServer& server) {
  TOfdRecord ofd = reg.GetOFD();
  ofd.port = server.Port();
  reg.SetOFD(ofd);
}

void BM_Exchange(benchmark::State& state) {
  TCashRegister& reg = g_journals[0]->reg;
  fakes::TFakeOfdServer server;
  UseServer(reg, server);
  const proto::message::TRequest stored = Deposit();
  bool failed = false;
  for (auto _ : state) {
    proto::message::TRequest request = stored;
    proto::message::TResponse response;
    failed |= SendRequest(reg, request, response, 0).ResultCode != 0;
  }
  if (failed) state.SkipWithError("exchange failed");
  state.SetItemsProcessed(state.iterations());
}

// Connect, send the frame, read the answer's header and body, close: what any client must do.
void BM_BareTcp(benchmark::State& state) {
  fakes::TFakeOfdServer server;
  boost::asio::io_context io;
  const tcp::endpoint peer(boost::asio::ip::make_address("127.0.0.1"), server.Port());
  std::string body;
  bool failed = false;
  for (auto _ : state) {
    tcp::socket s(io);
    s.connect(peer);
    failed |= !fakes::WriteAll(s, g_frame.data(), g_frame.size());
    std::array<std::uint8_t, kHeaderSize> header{};
    failed |= !fakes::ReadAll(s, header.data(), header.size());
    body.resize(BodyLength(ParseHeader(header)));
    failed |= !fakes::ReadAll(s, body.data(), body.size());
    benchmark::DoNotOptimize(body.data());
  }
  if (failed) state.SkipWithError("bare round trip failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_Insert(benchmark::State& state, TBenchRegister* j) {
  const proto::message::TRequest request = Deposit();
  proto::message::TResponse response;
  response.set_command(proto::message::COMMAND_MONEY_PLACEMENT);
  response.mutable_result()->set_result_code(0);
  bool failed = false;
  std::uint16_t n = 1;
  for (auto _ : state) {
    failed |= SaveRequest(j->reg, &request, &response, n) < 0;
    n = NextRequestNumber(n);
    ++j->reg.shift_document_number;
  }
  if (failed) state.SkipWithError("an insert failed");
  state.SetItemsProcessed(state.iterations());
}

// The floor of a server's journal insert: one row, one blob, committed.
void BM_PlainInsert(benchmark::State& state, TBenchRegister* j) {
  const TDBBlob bytes{Encode(Deposit())};
  const std::string sql = "INSERT INTO `bench_plain_insert` (`data`) VALUES (:p0)";
  bool failed = false;
  for (auto _ : state) {
    try {
      QueryExecSQL(*j->conn, sql, {{"p0", bytes}});
    } catch (const std::exception&) {
      failed = true;
    }
  }
  if (failed) state.SkipWithError("an insert failed");
  state.SetItemsProcessed(state.iterations());
}

void CreatePlainTable(TBenchRegister& j) {
  const bool pg = j.conn->DriverID() == diPostgreSQL;
  QueryExecSQL(*j.conn, "DROP TABLE IF EXISTS `bench_plain_insert`");
  QueryExecSQL(*j.conn, std::string("CREATE TABLE `bench_plain_insert` (`ID` ") +
                            (pg ? "BIGSERIAL PRIMARY KEY, `data` BYTEA)"
                                : "INT PRIMARY KEY AUTO_INCREMENT, `data` LONGBLOB)"));
}

bool IsServer(const std::string& label) {
  return label != "sqlite" && label != "plain_sqlite";
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double RateOf(const bench::TCollectingReporter& r, const std::string& prefix) {
  for (const auto& [key, rate] : r.rates)
    if (key == prefix || key.starts_with(prefix + "/")) return rate;
  return 0;
}

std::string Round(const std::string& name, int round) {
  return name + "/round:" + std::to_string(round);
}

// value and reference as rates (higher is faster); the ratio is the median of the rounds'.
struct TPair {
  double value = 0, ref = 0, ratio = 0;
};

TPair MedianPair(const bench::TCollectingReporter& r, const std::string& a, const std::string& b) {
  std::vector<double> va, vb, ratios;
  for (int round = 1; round <= kRounds; ++round) {
    va.push_back(RateOf(r, Round(a, round)));
    vb.push_back(RateOf(r, Round(b, round)));
    ratios.push_back(vb.back() > 0 ? va.back() / vb.back() : 0);
  }
  return {Median(va), Median(vb), Median(ratios)};
}

void PrintRatioLine(const char* name, double value, const char* unit, double ref, double ratio,
                    const char* op, double bound) {
  const bool pass = std::string(op) == "<=" ? ratio > 0 && ratio <= bound : ratio >= bound;
  std::printf("BENCH %s %.2f %s ref=%.2f ratio=%.3f target=ratio%s%.2f %s\n", name, value, unit,
              ref, ratio, op, bound, pass ? "PASS" : "MISS");
}

}  // namespace

int main(int argc, char** argv) {
  SetMainThread();
  fs::create_directories(kDir);
  fakes::TFakeOfdServer server;

  AddSQLiteConnectionDef((kDir / "KRVNE1V1.db").string(), "BenchJournalCipher", DBSaltSetting());
  TDBConnectionDef plain;
  plain.Name = "BenchJournalPlain";
  plain.Driver = diSQLite;
  plain.Database = (kDir / "KRVNE2V1.db").string();
  plain.PoolMaximumItems = kSQLitePoolSize;
  RegisterConnectionDef(plain);
  g_journals.push_back(
      std::make_unique<TBenchRegister>("sqlite", "BenchJournalCipher", server.Port()));
  g_journals.push_back(
      std::make_unique<TBenchRegister>("plain_sqlite", "BenchJournalPlain", server.Port()));
  if (!Env("KORVANE_TEST_PG_HOST").empty()) {
    AddPGConnectionDef(Env("KORVANE_TEST_PG_DATABASE"), "BenchJournalPG",
                       Env("KORVANE_TEST_PG_HOST"),
                       static_cast<std::uint16_t>(std::atoi(Env("KORVANE_TEST_PG_PORT").c_str())),
                       Env("KORVANE_TEST_PG_USER"), Env("KORVANE_TEST_PG_PASSWORD"));
    try {
      g_journals.push_back(
          std::make_unique<TBenchRegister>("postgresql", "BenchJournalPG", server.Port()));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exchange_bench: postgresql left out: %s\n", e.what());
    }
  }
  if (!Env("KORVANE_TEST_MYSQL_HOST").empty()) {
    AddMySQLConnectionDef(
        Env("KORVANE_TEST_MYSQL_DATABASE"), "BenchJournalMySQL", Env("KORVANE_TEST_MYSQL_HOST"),
        static_cast<std::uint16_t>(std::atoi(Env("KORVANE_TEST_MYSQL_PORT").c_str())),
        Env("KORVANE_TEST_MYSQL_USER"), Env("KORVANE_TEST_MYSQL_PASSWORD"));
    try {
      g_journals.push_back(
          std::make_unique<TBenchRegister>("mysql", "BenchJournalMySQL", server.Port()));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exchange_bench: mysql left out: %s\n", e.what());
    }
  }

  // One exchange first, to take the exact frame SendRequest puts on the wire.
  {
    proto::message::TRequest request = Deposit();
    proto::message::TResponse response;
    if (SendRequest(g_journals[0]->reg, request, response, 0).ResultCode != 0) {
      std::fprintf(stderr, "exchange_bench: the fake OFD did not answer\n");
      return 1;
    }
    const auto frames = server.Received();
    g_frame = BuildFrame(frames.back().header, frames.back().body);
  }

  for (int round = 1; round <= kRounds; ++round) {
    benchmark::RegisterBenchmark(Round("exchange", round).c_str(), BM_Exchange)
        ->MinTime(0.4)
        ->UseRealTime();
    benchmark::RegisterBenchmark(Round("bare_tcp", round).c_str(), BM_BareTcp)
        ->MinTime(0.4)
        ->UseRealTime();
  }
  for (auto& j : g_journals)
    if (IsServer(j->label)) CreatePlainTable(*j);
  for (int round = 1; round <= kRounds; ++round)
    for (auto& j : g_journals) {
      benchmark::RegisterBenchmark(Round("insert_" + j->label, round).c_str(), BM_Insert, j.get())
          ->MinTime(0.5)
          ->UseRealTime();
      if (IsServer(j->label))
        benchmark::RegisterBenchmark(Round("plain_insert_" + j->label, round).c_str(),
                                     BM_PlainInsert, j.get())
            ->MinTime(0.5)
            ->UseRealTime();
    }

  benchmark::Initialize(&argc, argv);
  bench::TCollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Round trip times: ours / bare, lower is better.
  const TPair ex = MedianPair(reporter, "bare_tcp", "exchange");
  const double ours_us = ex.ref > 0 ? 1e6 / ex.ref : 0, bare_us = ex.value > 0 ? 1e6 / ex.value : 0;
  std::printf("\n");
  PrintRatioLine("ofd_exchange_vs_bare_tcp", ours_us, "us", bare_us, ex.ratio, "<=", 1.5);
  const TPair ins = MedianPair(reporter, "insert_sqlite", "insert_plain_sqlite");
  PrintRatioLine("journal_insert_sqlite", ins.value, "inserts/s", ins.ref, ins.ratio, ">=", 0.8);
  for (const auto& j : g_journals) {
    if (!IsServer(j->label)) continue;
    // Against the same server's own floor, not against a local file.
    const TPair p = MedianPair(reporter, "insert_" + j->label, "plain_insert_" + j->label);
    PrintRatioLine(("journal_insert_" + j->label).c_str(), p.value, "inserts/s", p.ref, p.ratio,
                   ">=", 0.8);
  }
  std::fflush(stdout);
  for (auto& j : g_journals) {
    if (!IsServer(j->label)) continue;
    try {
      QueryExecSQL(*j->conn, "DROP TABLE IF EXISTS `bench_plain_insert`");
    } catch (const std::exception&) {
    }
  }

  g_journals.clear();
  RemoveAllConnectionDefs();
  fs::remove_all(kDir);
  return 0;
}
