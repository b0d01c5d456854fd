// Our message codec against the library's own ParseFromString / SerializeToString on the same
// bytes: ticket envelopes of 1 and 100 lines, and 10,000 journalled tickets decoded one after
// another as the X and Z reports read them back. Every decode goes into a fresh envelope, as the
// service does.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "cashregister/proto/message.pb.h"
#include "cashregister/proto/proto_codec.h"
#include "cashregister/proto/proto_convert.h"

namespace {

using korvane::TMoney;
using proto::message::TRequest;

// Builds a sell-ticket request with `lines` commodity lines. `seed` changes the seconds of the
// time, the shift document number, the printed number and the printed ticket text, so journal rows
// with different seeds give different bytes.
TRequest TicketEnvelope(int lines, int seed) {
  TRequest r;
  r.set_command(proto::message::COMMAND_TICKET);
  auto* t = r.mutable_ticket();
  t->set_operation(proto::common::OPERATION_SELL);
  korvane::SetProtoDateTime(*t->mutable_date_time(),
                            korvane::EncodeDateTime({2024, 5, 1, 10, 20, seed % 60, 0}));
  t->mutable_operator_()->set_code(7);
  t->mutable_operator_()->set_name("Cashier 7");
  t->mutable_domain()->set_type(proto::common::DOMAIN_TRADING);
  std::int64_t total = 0;
  for (int i = 0; i < lines; ++i) {
    auto* item = t->add_items();
    item->set_type(proto::ticket::ITEM_TYPE_COMMODITY);
    auto* c = item->mutable_commodity();
    c->set_name("Commodity number " + std::to_string(i));
    c->set_section_code("1");
    c->set_quantity(1000 + i);
    const std::int64_t price = 10000 + 100 * ((seed + i) % 997);
    korvane::SetProtoMoney(*c->mutable_price(), TMoney{price});
    korvane::SetProtoMoney(*c->mutable_sum(), TMoney{price});
    auto* tax = c->add_taxes();
    tax->set_tax_type(proto::common::TAX_TYPE_VAT);
    tax->set_taxation_type(100);
    tax->set_percent(12000);
    // Integer division truncates. For the 10100 price this gives 121200 / 112 = 1082.
    korvane::SetProtoMoney(*tax->mutable_sum(), TMoney{price * 12 / 112});
    tax->set_is_in_total_sum(true);
    c->set_measure_unit_code("796");
    // The running total of all line prices becomes both the single cash payment and the ticket
    // total.
    total += price;
  }
  auto* pay = t->add_payments();
  pay->set_type(proto::common::PAYMENT_CASH);
  korvane::SetProtoMoney(*pay->mutable_sum(), TMoney{total});
  korvane::SetProtoMoney(*t->mutable_amounts()->mutable_total(), TMoney{total});
  t->set_fr_shift_number(3);
  t->set_shift_document_number(static_cast<std::uint32_t>(seed % 1000 + 1));
  t->set_printed_document_number_old(std::to_string(100000000 + seed));
  t->set_printed_ticket("https://consumer.example/?i=" + std::to_string(seed));
  auto* s = r.mutable_service();
  s->set_get_reg_info(true);
  korvane::SetProtoDateTime(*s->mutable_offline_period()->mutable_begin_time(), 0.0);
  korvane::SetProtoDateTime(*s->mutable_offline_period()->mutable_end_time(), 0.0);
  s->mutable_reg_info()->mutable_kkm()->set_serial_number("SN-000123");
  s->mutable_reg_info()->mutable_org()->set_inn("123456789012");
  return r;
}

// The function-local statics serialize each envelope once, on first use, outside the timed loops.
// Any `lines` value other than 1 returns the 100-line bytes.
const std::string& EnvelopeBytes(int lines) {
  static const std::string one = TicketEnvelope(1, 1).SerializeAsString();
  static const std::string hundred = TicketEnvelope(100, 1).SerializeAsString();
  return lines == 1 ? one : hundred;
}

// Builds 10,000 envelopes once, with 1 to 5 lines in turn (1 + i % 5) and seed i. The first call
// comes before a benchmark's timed loop, so the building is never timed.
const std::vector<std::string>& Journal() {
  static const std::vector<std::string> rows = [] {
    std::vector<std::string> v;
    v.reserve(10000);
    for (int i = 0; i < 10000; ++i) v.push_back(TicketEnvelope(1 + i % 5, i).SerializeAsString());
    return v;
  }();
  return rows;
}

void BM_EncodeRaw(benchmark::State& state) {
  const TRequest r = TicketEnvelope(static_cast<int>(state.range(0)), 1);
  std::string out;
  // `out` is reused across iterations, as in BM_EncodeOurs, so both sides pay the same for the
  // string's capacity.
  for (auto _ : state) {
    r.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_EncodeOurs(benchmark::State& state) {
  const TRequest r = TicketEnvelope(static_cast<int>(state.range(0)), 1);
  std::string out;
  for (auto _ : state) {
    korvane::Encode(r, out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_DecodeRaw(benchmark::State& state) {
  const std::string& bytes = EnvelopeBytes(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A fresh TRequest is made on each iteration, as in BM_DecodeOurs, so construction and
    // destruction are timed on both sides alike.
    TRequest r;
    benchmark::DoNotOptimize(r.ParseFromString(bytes));
  }
}

void BM_DecodeOurs(benchmark::State& state) {
  const std::string& bytes = EnvelopeBytes(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    TRequest r;
    korvane::Decode(r, bytes);
    // Decode's result is not checked. Passing the decoded command to DoNotOptimize keeps the
    // decode from being dropped.
    benchmark::DoNotOptimize(r.command());
  }
}

void BM_JournalRaw(benchmark::State& state) {
  const auto& rows = Journal();
  for (auto _ : state) {
    for (const auto& b : rows) {
      TRequest r;
      benchmark::DoNotOptimize(r.ParseFromString(b));
    }
  }
  // Counts tickets rather than iterations, so items_per_second is journal rows decoded per second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
}

void BM_JournalOurs(benchmark::State& state) {
  const auto& rows = Journal();
  for (auto _ : state) {
    for (const auto& b : rows) {
      TRequest r;
      korvane::Decode(r, b);
      benchmark::DoNotOptimize(r.command());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
}

// Each Arg adds a run named with a "/1" or "/100" suffix, which main rebuilds to look the runs up.
BENCHMARK(BM_EncodeRaw)->Arg(1)->Arg(100);
BENCHMARK(BM_EncodeOurs)->Arg(1)->Arg(100);
BENCHMARK(BM_DecodeRaw)->Arg(1)->Arg(100);
BENCHMARK(BM_DecodeOurs)->Arg(1)->Arg(100);
// The reporter stores GetAdjustedRealTime, which is expressed in the benchmark's time unit. These
// two entries are therefore milliseconds per pass over 10,000 rows, matching the "ms/10000" unit.
BENCHMARK(BM_JournalRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalOurs)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  korvane::bench::TCollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times_ns;
  // Ratios of every pair for the reader; the BENCH line is the journal path, the decoding that
  // runs in bulk.
  for (const char* pair : {"Encode", "Decode"})
    for (const char* arg : {"/1", "/100"}) {
      const std::string ours = std::string("BM_") + pair + "Ours" + arg;
      const std::string raw = std::string("BM_") + pair + "Raw" + arg;
      // Pairs where either run is missing, for example after --benchmark_filter, are skipped. The
      // count checks also keep operator[] from inserting zero entries.
      if (t.count(ours) && t.count(raw) && t[raw] > 0)
        std::printf("%s%s ours/raw = %.3f\n", pair, arg, t[ours] / t[raw]);
    }
  // The BENCH line needs both journal runs. With higher_better false, it passes when ours/raw <=
  // 2.0. For example, 30 ms against 20 ms gives 1.500 and PASS.
  if (t.count("BM_JournalOurs") && t.count("BM_JournalRaw"))
    korvane::bench::PrintBenchLine("codec_decode_vs_raw", t["BM_JournalOurs"], "ms/10000",
                                   t["BM_JournalRaw"], 2.0, false);
  benchmark::Shutdown();
  // The exit code is 0 whether the line says PASS or MISS.
  return 0;
}
