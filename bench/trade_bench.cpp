// The register's fiscal core under load, each figure against its floor in the same run.
//
// sale_latency_vs_parts: TradeOperation (one cash sale) through the engine against the fake OFD
// on 127.0.0.1, journalled on encrypted SQLite at synchronous FULL, p50 versus the sum of the
// p50s of its unavoidable parts: one bare loopback round trip of the same ticket frame and two
// commits, the request number's before the send and the journal row's after the answer. Samples
// of the four are interleaved so they share the drift. 20 registers selling in parallel are
// reported as INFO lines.
//
// zreport_10000_tickets: BuildZXReport for a shift of 10,000 tickets with the journal also
// holding the rows of many other registers and shifts, versus the same shift with nothing else
// in the journal: the build must grow with the shift, not with the journal.
//
// zreport_own_history: the same report when the register itself has 1,000,000 rows in earlier
// shifts, versus the same shift before those rows were there: the lifetime counts come from the
// totals the register keeps, so the report must not read the register's history.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "cashregister/engine/document_journal.h"
#include "cashregister/engine/ofd_exchange.h"
#include "cashregister/engine/trade_operation.h"
#include "cashregister/engine/zx_report.h"
#include "cashregister/journal/journal.h"
#include "cashregister/journal/lifetime_totals.h"
#include "cashregister/ofd/ofd_frame.h"
#include "cashregister/proto/proto_codec.h"
#include "cashregister/proto/proto_convert.h"
#include "foundation/core/main_thread.h"
#include "foundation/core/utils.h"
#include "foundation/db/db_helpers.h"
#include "tests/fakes/fake_ofd_server.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane;
using namespace korvane::bench;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const fs::path kDir =
    fs::temp_directory_path() / ("korvane_trade_bench_" + std::to_string(::getpid()));
const std::string kDef = "BenchTrade";

constexpr int kSaleSamples = 1000;
constexpr int kParallelRegisters = 20;
constexpr int kParallelSalesEach = 100;
constexpr int kShiftTickets = 10000;
constexpr int kSmallShiftTickets = 1000;
constexpr int kReportRuns = 5;

std::string Table() {
  return CashRegisterOperationsTableName.Get();
}

// A cash sale of one commodity, as the trade endpoint builds it.
proto::message::TRequest Sale(std::int64_t ten_thousandths) {
  proto::message::TRequest r;
  r.set_command(proto::message::COMMAND_TICKET);
  auto& t = *r.mutable_ticket();
  t.set_operation(proto::common::OPERATION_SELL);
  t.mutable_operator_()->set_code(5);
  t.mutable_operator_()->set_name("Anna");
  t.mutable_domain();
  auto& c = *t.add_items()->mutable_commodity();
  t.mutable_items(0)->set_type(proto::ticket::ITEM_TYPE_COMMODITY);
  c.set_section_code("1");
  c.set_quantity(1000);
  SetProtoMoney(*c.mutable_price(), TMoney{ten_thousandths});
  SetProtoMoney(*c.mutable_sum(), TMoney{ten_thousandths});
  auto& p = *t.add_payments();
  p.set_type(proto::common::PAYMENT_CASH);
  SetProtoMoney(*p.mutable_sum(), TMoney{ten_thousandths});
  SetProtoMoney(*t.mutable_amounts()->mutable_total(), TMoney{});
  return r;
}

// A register stored in the object table, online, with its own connection.
std::unique_ptr<TCashRegister> NewRegister(std::uint32_t ofd_id, std::uint16_t port) {
  auto reg = std::make_unique<TCashRegister>();
  reg->ofd_id = ofd_id;
  reg->ofd_token = 777;
  reg->ID = 0;
  reg->req_num = 1;
  reg->fr_shift_number = 1;
  reg->shift_document_number = 1;
  reg->reg_info.kkm.fns_kkm_id = "FNS-" + std::to_string(ofd_id);
  TOfdRecord ofd = fakes::LoopbackOfdRecord(port);
  ofd.consumerAddress = "http://check.example";
  reg->SetOFD(ofd);
  reg->SetDBConnectionName(kDef);
  if (!StoreRegister(*reg)) throw std::runtime_error("cannot store the register");
  return reg;
}

// ---------------------------------------------------------------------------------------------

void SaleLatency(fakes::TFakeOfdServer& server) {
  auto reg = NewRegister(5150, server.Port());
  // The frame the engine puts on the wire for a sale, for the bare round trip.
  {
    auto first = Sale(100000);
    if (TradeOperation(*reg, first).ResultCode != 0) throw std::runtime_error("first sale failed");
  }
  const auto frames = server.Received();
  const std::string frame = BuildFrame(frames.back().header, frames.back().body);
  proto::message::TRequest journalled = frames.back().request;
  proto::message::TResponse answer;
  answer.set_command(proto::message::COMMAND_TICKET);
  answer.mutable_result()->set_result_code(0);

  // A second register only for the journal inserts, so the sale register's rows stay its own.
  auto journal_reg = NewRegister(5151, server.Port());

  boost::asio::io_context io;
  const tcp::endpoint peer(boost::asio::ip::make_address("127.0.0.1"), server.Port());
  std::string body;
  std::vector<double> sale, bare, insert, keep;
  int failures = 0;
  for (int i = 0; i < kSaleSamples; ++i) {
    auto request = Sale(100000);
    sale.push_back(TimeUs([&] { failures += TradeOperation(*reg, request).ResultCode != 0; }));
    bare.push_back(TimeUs([&] {
      tcp::socket s(io);
      s.connect(peer);
      fakes::WriteAll(s, frame.data(), frame.size());
      std::array<std::uint8_t, kHeaderSize> header{};
      if (!fakes::ReadAll(s, header.data(), header.size())) ++failures;
      body.resize(BodyLength(ParseHeader(header)));
      if (!fakes::ReadAll(s, body.data(), body.size())) ++failures;
    }));
    insert.push_back(TimeUs([&] {
      failures += SaveRequest(*journal_reg, &journalled, &answer, 1) < 0;
      ++journal_reg->shift_document_number;
    }));
    keep.push_back(TimeUs([&] {
      ++journal_reg->req_num;
      failures += !KeepRequestNumber(*journal_reg);
    }));
  }
  if (failures) std::printf("INFO trade sale_latency failures=%d\n", failures);
  const double p50 = Median(sale), parts = Median(bare) + Median(insert) + Median(keep);
  std::printf(
      "INFO trade sale_latency_1 p50_us=%.1f p99_us=%.1f bare_exchange_p50_us=%.1f "
      "journal_insert_p50_us=%.1f number_commit_p50_us=%.1f samples=%d\n",
      p50, Percentile(sale, 0.99), Median(bare), Median(insert), Median(keep), kSaleSamples);

  // 20 registers, each on its own thread, selling at once, to a fresh fake OFD (it holds every
  // connection's socket and thread until it stops).
  fakes::TFakeOfdServer parallel_server;
  std::vector<std::unique_ptr<TCashRegister>> regs;
  for (int i = 0; i < kParallelRegisters; ++i)
    regs.push_back(NewRegister(6000 + i, parallel_server.Port()));
  std::vector<std::vector<double>> lat(kParallelRegisters);
  std::atomic<int> parallel_failures{0};
  std::vector<std::thread> threads;
  const auto wall = Clock::now();
  for (int i = 0; i < kParallelRegisters; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < kParallelSalesEach; ++k) {
        auto request = Sale(100000);
        lat[i].push_back(TimeUs(
            [&] { parallel_failures += TradeOperation(*regs[i], request).ResultCode != 0; }));
      }
    });
  for (auto& t : threads) t.join();
  const double wall_s = std::chrono::duration<double>(Clock::now() - wall).count();
  std::vector<double> all;
  for (const auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::printf("INFO trade sale_latency_%d p50_us=%.1f p99_us=%.1f sales/s=%.0f failures=%d\n",
              kParallelRegisters, Median(all), Percentile(all, 0.99), all.size() / wall_s,
              parallel_failures.load());
  for (auto& r : regs) r->SetDBConnectionName("");
  journal_reg->SetDBConnectionName("");
  reg->SetDBConnectionName("");

  std::printf("\n");
  PrintLine("sale_latency_vs_parts", p50, "us(ref=bare_exchange+2_commits)", parts, "ratio<=1.50",
            parts > 0 && p50 <= 1.5 * parts);
}

// ---------------------------------------------------------------------------------------------

// Copies the register's newest row `copies` times as the next documents of its shift.
void FillShift(TDBConnection& c, std::int64_t kkm_id, std::uint32_t shift, int copies) {
  QueryExecSQL(
      c, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
             std::to_string(copies) + ") INSERT INTO `" + Table() +
             "` (`request_date`, `response_date`, `command`, `operation`, `req_num`, "
             "`kkm_id`, `fr_shift_number`, `shift_document_number`, `is_offline`, "
             "`is_processed`, `request_data`, `response_data`) SELECT o.`request_date`, "
             "o.`response_date`, o.`command`, o.`operation`, o.`req_num`, o.`kkm_id`, "
             "o.`fr_shift_number`, o.`shift_document_number` + n.x, o.`is_offline`, "
             "o.`is_processed`, o.`request_data`, o.`response_data` FROM n, (SELECT * FROM `" +
             Table() + "` WHERE `kkm_id` = " + std::to_string(kkm_id) +
             " AND `fr_shift_number` = " + std::to_string(shift) +
             " ORDER BY `ID` DESC LIMIT 1) o");
}

// Rows in shifts of 20,000 documents from shift 1 on, copied from one ticket row of source_kkm:
// by default of other registers (IDs from 100000), or, with kkm "o.`kkm_id`", of the register
// itself.
constexpr int kFillShiftRows = 20000;
void FillRest(TDBConnection& c, std::int64_t source_kkm, int rows,
              const std::string& kkm = "100000 + n.x % 500") {
  QueryExecSQL(
      c, "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < " +
             std::to_string(rows - 1) + ") INSERT INTO `" + Table() +
             "` (`request_date`, `response_date`, `command`, `operation`, `req_num`, "
             "`kkm_id`, `fr_shift_number`, `shift_document_number`, `is_offline`, "
             "`is_processed`, `request_data`, `response_data`) SELECT o.`request_date`, "
             "o.`response_date`, o.`command`, o.`operation`, o.`req_num`, " +
             kkm + ", 1 + n.x / " + std::to_string(kFillShiftRows) + ", 1 + n.x % " +
             std::to_string(kFillShiftRows) +
             ", o.`is_offline`, "
             "o.`is_processed`, o.`request_data`, o.`response_data` FROM n, (SELECT * FROM `" +
             Table() + "` WHERE `kkm_id` = " + std::to_string(source_kkm) +
             " ORDER BY `ID` LIMIT 1) o");
}

// Tickets of all operations the report counted in the shift.
std::uint64_t ShiftTickets(const proto::report::TZXReport& report) {
  std::uint64_t n = 0;
  for (const auto& t : report.ticket_operations()) n += t.tickets_count();
  return n;
}

double ReportMs(TCashRegister& reg, std::uint64_t expected_tickets) {
  std::vector<double> runs;
  for (int i = 0; i < kReportRuns; ++i) {
    proto::report::TZXReport report;
    runs.push_back(TimeUs([&] {
                     if (BuildZXReport(reg, report, proto::report::REPORT_Z).ResultCode != 0)
                       throw std::runtime_error("report failed");
                   }) /
                   1000.0);
    if (ShiftTickets(report) != expected_tickets)
      throw std::runtime_error("the report counted " + std::to_string(ShiftTickets(report)) +
                               " tickets, not " + std::to_string(expected_tickets));
  }
  return Median(runs);
}

void ZReport(fakes::TFakeOfdServer& server) {
  const int rest = [] {
    const char* v = std::getenv("KORVANE_BENCH_JOURNAL_ROWS");
    return v ? std::atoi(v) : 1000000;
  }();
  auto big = NewRegister(7001, server.Port());
  auto small = NewRegister(7002, server.Port());
  for (TCashRegister* r : {big.get(), small.get()}) {
    auto request = Sale(25000);
    if (TradeOperation(*r, request).ResultCode != 0) throw std::runtime_error("sale failed");
  }
  TDBConnectionPtr conn = NewFDConnection(kDef);
  FillShift(*conn, big->ID, big->fr_shift_number, kShiftTickets - 1);
  FillShift(*conn, small->ID, small->fr_shift_number, kSmallShiftTickets - 1);

  const double ref_big = ReportMs(*big, kShiftTickets),
               ref_small = ReportMs(*small, kSmallShiftTickets);
  const double fill_s = TimeUs([&] { FillRest(*conn, big->ID, rest); }) / 1e6;
  const double big_ms = ReportMs(*big, kShiftTickets),
               small_ms = ReportMs(*small, kSmallShiftTickets);
  std::printf("INFO trade journal_rest_rows=%d fill_s=%.1f\n", rest, fill_s);
  std::printf("INFO trade zreport_%d_tickets ms=%.2f empty_rest_ms=%.2f\n", kSmallShiftTickets,
              small_ms, ref_small);
  std::printf("INFO trade zreport_%d_tickets ms=%.2f empty_rest_ms=%.2f\n", kShiftTickets, big_ms,
              ref_big);
  big->SetDBConnectionName("");
  small->SetDBConnectionName("");
  SafeFreeConnection(conn);
  PrintLine("zreport_10000_tickets", big_ms, "ms", ref_big, "ms<1000", big_ms < 1000);
}

void ZReportOwnHistory(fakes::TFakeOfdServer& server) {
  const int history = [] {
    const char* v = std::getenv("KORVANE_BENCH_JOURNAL_ROWS");
    return v ? std::atoi(v) : 1000000;
  }();
  auto own = NewRegister(7003, server.Port());
  // Its current shift comes after every shift of the history.
  own->fr_shift_number = static_cast<std::uint32_t>(history / kFillShiftRows + 2);
  auto request = Sale(25000);
  if (TradeOperation(*own, request).ResultCode != 0) throw std::runtime_error("sale failed");
  TDBConnectionPtr conn = NewFDConnection(kDef);
  FillShift(*conn, own->ID, own->fr_shift_number, kShiftTickets - 1);
  const double ref = ReportMs(*own, kShiftTickets);
  const double fill_s = TimeUs([&] { FillRest(*conn, own->ID, history, "o.`kkm_id`"); }) / 1e6;
  // The rows came behind the register's back: its kept totals are counted once, as the first
  // load after an upgrade does; from then on they follow each document.
  const double count_ms = TimeUs([&] { VerifyLifetimeTotals(*own); }) / 1000.0;
  const double with_history = ReportMs(*own, kShiftTickets);
  std::printf("INFO trade own_history_rows=%d fill_s=%.1f one_time_count_ms=%.1f\n", history,
              fill_s, count_ms);
  own->SetDBConnectionName("");
  SafeFreeConnection(conn);
  PrintLine("zreport_own_history", with_history, "ms", ref, "ratio<=1.30",
            ref > 0 && with_history <= 1.3 * ref);
}

}  // namespace

int main(int argc, char** argv) {
  SetMainThread();
  fs::remove_all(kDir);
  fs::create_directories(kDir);
  AddSQLiteConnectionDef((kDir / "KRVNE1V1.db").string(), kDef, DBSaltSetting());
  {
    TDBConnectionPtr conn = NewFDConnection(kDef);
    if (!CreateRegisterTables(conn)) {
      std::fprintf(stderr, "trade_bench: cannot create the tables\n");
      return 1;
    }
  }
  const std::string only = argc > 1 ? argv[1] : "";
  int rc = 0;
  try {
    fakes::TFakeOfdServer server;
    if (only.empty() || only == "sale") SaleLatency(server);
    if (only.empty() || only == "zreport") ZReport(server);
    if (only.empty() || only == "own_history") ZReportOwnHistory(server);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trade_bench: %s\n", e.what());
    rc = 1;
  }
  RemoveAllConnectionDefs();
  fs::remove_all(kDir);
  return rc;
}
