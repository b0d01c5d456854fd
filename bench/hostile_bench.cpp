// Hostile input against what it must not cost.
//
// answers: what a hostile OFD answer within the frame limit (16 MiB) costs to decode, against a
// normal answer's decode: millions of empty advertisements, more than a million valid ones, and a
// report of millions of sections. Time is the median of alternating rounds; memory is the peak
// resident growth of one decode (the peak is reset before each through /proc/self/clear_refs).
//
// big_bodies: the built binary and the fake OFD on loopback. Eight callers of one tenant send
// 3 MB sales of a million empty items at once (each must be answered 400 with code 2), and once
// all eight are sent another tenant's administrator sells on its own register. The delay of that
// sale (the median over rounds of its latency among the big bodies less its latency without
// them, the order turning from round to round) against one bare exchange with the same OFD (the
// sale's own ticket frame sent again: connect, send, read the answer), and the service's peak
// resident size against its start plus the body budget plus 64 MB. The INFO line adds the same delay with the big bodies
// sent to another instance instead (the same work on the machine, nothing shared in the
// service), so that a delay from a loaded machine shows apart from one the service causes.
//
// burst: the built binary with the default settings. Callers at once send valid but large
// requests (sales of many items, receipt images, GetKKMList with large bodies); the service's
// resident size 30 s after the burst against its size just after start, plus 64 MB.
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "cashregister/ofd/ofd_frame.h"
#include "cashregister/proto/message.pb.h"
#include "cashregister/proto/proto_codec.h"
#include "foundation/http/rest_server.h"
#include "tests/e2e/service_load.h"
#include "tests/fakes/trade_requests.h"
#include "tests/fakes/wire_bytes.h"

namespace {

using Clock = std::chrono::steady_clock;

using korvane::fakes::WireEntry;

const std::string kHead = std::string("\x08\x01", 2) + WireEntry(2, std::string("\x08\x00", 2));

// Fills an answer of the given kind to just under the frame limit.
std::string Hostile(const std::string& kind) {
  const std::size_t limit = korvane::kMaxFrameSize - korvane::kHeaderSize - 64;
  std::string body;
  if (kind == "empty_ads") {
    const std::string e("\x0A\x00", 2);
    while (body.size() + e.size() < limit - 8) body += e;
    return kHead + WireEntry(6, body);
  }
  if (kind == "valid_ads") {
    const std::string ad =
        WireEntry(1, WireEntry(1, std::string("\x08\x00\x10\x01", 4)) + WireEntry(2, "a"));
    while (body.size() + ad.size() < limit - 8) body += ad;
    return kHead + WireEntry(6, body);
  }
  const std::string section = WireEntry(3, WireEntry(1, "7"));
  while (body.size() + section.size() < limit - 16) body += section;
  return kHead + WireEntry(4, std::string("\x08\x01", 2) + WireEntry(2, body));
}

std::string Normal() {
  proto::message::TResponse r;
  r.set_command(proto::message::COMMAND_TICKET);
  r.mutable_result()->set_result_code(0);
  r.mutable_result()->set_result_text("ok");
  for (int i = 0; i < 3; ++i) {
    auto* ad = r.mutable_service()->add_ticket_ads();
    ad->mutable_info()->set_type(proto::common::TICKET_AD_OFD);
    ad->mutable_info()->set_version(static_cast<std::uint64_t>(i + 1));
    ad->set_text("Advertisement number " + std::to_string(i));
  }
  return korvane::Encode(r);
}

double DecodeMs(const std::string& bytes, int times) {
  const auto start = Clock::now();
  for (int i = 0; i < times; ++i) {
    proto::message::TResponse r;
    try {
      korvane::Decode(r, bytes);
    } catch (const std::exception&) {
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / times;
}

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

// Peak resident growth of one decode, in MiB (-1 when the peak cannot be reset).
double PeakGrowthMb(const std::string& bytes) {
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    if (!clear) return -1;
  }
  const long base = StatusKb("VmRSS:");
  DecodeMs(bytes, 1);
  const long peak = StatusKb("VmHWM:");
  return base < 0 || peak < 0 ? -1 : (peak - base) / 1024.0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int Answers() {
  const std::string normal = Normal();
  const std::vector<std::string> kinds = {"empty_ads", "valid_ads", "report_sections"};
  std::vector<std::string> answers;
  for (const auto& k : kinds) answers.push_back(Hostile(k));
  constexpr int kRounds = 5;
  std::vector<double> ref;
  std::vector<std::vector<double>> times(kinds.size());
  for (int round = 0; round < kRounds; ++round) {
    ref.push_back(DecodeMs(normal, 10000));
    for (std::size_t i = 0; i < kinds.size(); ++i) times[i].push_back(DecodeMs(answers[i], 1));
  }
  double worst_ms = 0, worst_mb = 0;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const double ms = Median(times[i]), mb = PeakGrowthMb(answers[i]);
    std::printf("INFO hostile %s bytes=%zu decode_ms=%.2f peak_growth_mb=%.1f\n", kinds[i].c_str(),
                answers[i].size(), ms, mb);
    worst_ms = std::max(worst_ms, ms);
    worst_mb = std::max(worst_mb, mb);
  }
  const double ref_ms = Median(ref);
  const bool pass = worst_ms < 1000 && worst_mb >= 0 && worst_mb < 64;
  // The target is one word: the worst decode time and its peak memory against their limits.
  std::printf(
      "BENCH hostile_answer_ms %.2f ms ref=%.5f ratio=%.1f target=value<1000ms,peak=%.1fMB<64MB "
      "%s\n",
      worst_ms, ref_ms, ref_ms > 0 ? worst_ms / ref_ms : 0, worst_mb, pass ? "PASS" : "MISS");
  return 0;
}

// ---- the built service ----

namespace json = boost::json;
using namespace std::chrono_literals;
using korvane::e2e::TAnswer;
using korvane::e2e::TE2eOfd;
using korvane::e2e::TE2eService;

constexpr const char* kOtherAdminPin = "6161";
constexpr std::uint32_t kBigBodiesKKM = 9001, kOtherKKM = 9002;

double MbOf(std::int64_t kb) {
  return static_cast<double>(kb) / 1024.0;
}

TAnswer Must(TAnswer a, const std::string& what) {
  if (a.status != 200 || a.code != 0) throw std::runtime_error(what + ": " + a.body.substr(0, 300));
  return a;
}

// The service on encrypted SQLite at the fake OFD, its log as the load runs keep it.
void StartService(TE2eService& service) {
  if (!service.Start()) throw std::runtime_error("the service did not start");
}

double SaleMs(TE2eService& service, std::uint32_t kkm, const char* pin) {
  TAnswer a;
  const double us = korvane::bench::TimeUs([&] {
    a = service.Call("TradeOperation", json::serialize(korvane::fakes::CashSaleBody(kkm)), pin);
  });
  Must(std::move(a), "TradeOperation on " + std::to_string(kkm));
  return us / 1000.0;
}

// Connect, send the frame, read the answer's header and body, close: one bare exchange.
double BareExchangeMs(std::uint16_t port, const std::string& frame) {
  namespace asio = boost::asio;
  asio::io_context io;
  const asio::ip::tcp::endpoint peer(asio::ip::make_address("127.0.0.1"), port);
  bool ok = true;
  const double us = korvane::bench::TimeUs([&] {
    asio::ip::tcp::socket s(io);
    s.connect(peer);
    ok &= korvane::fakes::WriteAll(s, frame.data(), frame.size());
    std::array<std::uint8_t, korvane::kHeaderSize> header{};
    ok &= korvane::fakes::ReadAll(s, header.data(), header.size());
    std::string body(korvane::BodyLength(korvane::ParseHeader(header)), '\0');
    ok &= korvane::fakes::ReadAll(s, body.data(), body.size());
  });
  if (!ok) throw std::runtime_error("the bare exchange failed");
  return us / 1000.0;
}

// One POST on a connection of its own, `sent` called once the whole body is written; the whole
// answer as it came (empty when none did).
template <class F>
std::string PostWhole(std::uint16_t port, const std::string& target, const std::string& body,
                      const std::string& pin, F&& sent) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  const std::string head = "POST " + target +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Authorization: Bearer " +
                           pin +
                           "\r\nConnection: close\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  if (!ec) asio::write(s, std::array{asio::buffer(head), asio::buffer(body)}, ec);
  sent();
  std::string answer;
  if (!ec) asio::read(s, asio::dynamic_buffer(answer), ec);  // to the end: the server closes
  return answer;
}

int BigBodies() {
  TE2eOfd ofd;
  TE2eService service("bench_big_bodies", korvane::e2e::TDatabase{}, ofd.Port(),
                      korvane::e2e::LoadRun());
  StartService(service);
  // Two tenants: the default administrator with the register the big bodies name, and an
  // administrator of its own with the register that sells meanwhile.
  Must(service.Call("SaveKKM",
                    json::serialize(json::object{{"ofd_id", kBigBodiesKKM},
                                                 {"ofd_uid", korvane::e2e::kFakeOfdUid}})),
       "SaveKKM");
  Must(service.Call("SaveOperator", json::serialize(json::object{{"name", "Other tenant"},
                                                                 {"access_pin", kOtherAdminPin},
                                                                 {"role", 1},
                                                                 {"bindings", json::array{}}})),
       "SaveOperator");
  Must(service.Call("SaveKKM",
                    json::serialize(json::object{{"ofd_id", kOtherKKM},
                                                 {"ofd_uid", korvane::e2e::kFakeOfdUid}}),
                    kOtherAdminPin),
       "SaveKKM of the other tenant");
  for (int i = 0; i < 5; ++i) SaleMs(service, kOtherKKM, kOtherAdminPin);
  const auto frames = ofd.FramesOf(kOtherKKM);
  if (frames.empty()) throw std::runtime_error("the OFD received no frame of the sales");
  const std::string frame = frames.back().head_bytes + frames.back().body;
  std::this_thread::sleep_for(2s);
  const pid_t pid = service.Process().Pid();
  const double start_mb = MbOf(korvane::e2e::ResidentKb(pid, "VmRSS"));
  // The control: an instance of its own for the same big bodies (judged before any register).
  TE2eService elsewhere("bench_big_bodies_elsewhere", korvane::e2e::TDatabase{}, ofd.Port(),
                        korvane::e2e::LoadRun());
  StartService(elsewhere);

  std::string big = R"({"kkm_ofd_id": )" + std::to_string(kBigBodiesKKM) + R"(, "items": [{})";
  for (int i = 1; i < 1'000'000; ++i) big += ",{}";
  big += "]}";

  // Many rounds of one sale a side: a sale's latency drifts by milliseconds within seconds (the
  // journal's fsync on a shared disk), far more than one exchange, so each round's sides are
  // compared with each other and the figure is the median of the rounds' differences.
  constexpr int kRounds = 40, kExchanges = 20, kBigCallers = 8;
  std::vector<double> quiet, loud, loud_elsewhere, exchange;
  int big_sent = 0, big_wrong = 0, answered_before_sale = 0;
  std::string wrong_answer;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<double> ex;
    for (int i = 0; i < kExchanges; ++i) ex.push_back(BareExchangeMs(ofd.Port(), frame));
    exchange.push_back(korvane::bench::Median(ex));
    // Without big bodies, with them at this service, and with them at another one (the same
    // work on the machine, nothing shared in the service): the order turns from round to round.
    const auto big_bodies = [&](TE2eService& at, std::vector<double>& sales) {
      // Eight sales of a million items at once; the other sale starts once all eight are
      // sent, while the service reads and judges them.
      std::vector<std::string> answers(kBigCallers);
      std::atomic<int> sent{0}, answered{0};
      {
        std::vector<std::jthread> callers;
        for (int c = 0; c < kBigCallers; ++c)
          callers.emplace_back([&, c] {
            answers[c] = PostWhole(at.Port(), "/TradeOperation", big, korvane::e2e::kAdminPin,
                                   [&] { ++sent; });
            ++answered;
          });
        while (sent < kBigCallers) std::this_thread::sleep_for(100us);
        answered_before_sale += answered;
        sales.push_back(SaleMs(service, kOtherKKM, kOtherAdminPin));
      }
      for (const std::string& a : answers) {
        ++big_sent;
        if (a.rfind("HTTP/1.1 400 ", 0) != 0 ||
            a.find("\"response_code\": 2,") == std::string::npos) {
          ++big_wrong;
          wrong_answer = a.substr(0, 300);
        }
      }
    };
    const std::function<void()> sides[] = {
        [&] { quiet.push_back(SaleMs(service, kOtherKKM, kOtherAdminPin)); },
        [&] { big_bodies(service, loud); }, [&] { big_bodies(elsewhere, loud_elsewhere); }};
    for (int i = 0; i < 3; ++i) sides[(round + i) % 3]();
  }
  const double peak_mb = MbOf(korvane::e2e::ResidentKb(pid, "VmHWM"));
  const double bound_mb =
      start_mb + static_cast<double>(korvane::kBodyBudgetBytes) / (1 << 20) + 64;
  const double quiet_ms = korvane::bench::Median(quiet), loud_ms = korvane::bench::Median(loud);
  const double exchange_ms = korvane::bench::Median(exchange);
  std::vector<double> delays;
  for (int round = 0; round < kRounds; ++round) delays.push_back(loud[round] - quiet[round]);
  // Negative when the sales among the big bodies were the faster: a delay within the noise,
  // which the spread of the rounds without them shows.
  const double delay_ms = korvane::bench::Median(delays);
  std::vector<double> delays_elsewhere;
  for (int round = 0; round < kRounds; ++round)
    delays_elsewhere.push_back(loud_elsewhere[round] - quiet[round]);
  std::printf(
      "INFO big_bodies other_sale_ms=%.3f (rounds %.3f..%.3f) with_big_bodies_ms=%.3f (rounds "
      "%.3f..%.3f) bare_exchange_ms=%.3f big_bodies=%d wrong_answers=%d "
      "answered_before_other_sale=%d delay_ms=%.3f delay_with_them_at_another_instance_ms=%.3f "
      "start_mb=%.1f "
      "peak_mb=%.1f bound_mb=%.1f rounds=%d%s%s\n",
      quiet_ms, *std::min_element(quiet.begin(), quiet.end()),
      *std::max_element(quiet.begin(), quiet.end()), loud_ms,
      *std::min_element(loud.begin(), loud.end()), *std::max_element(loud.begin(), loud.end()),
      exchange_ms, big_sent, big_wrong, answered_before_sale, delay_ms,
      korvane::bench::Median(delays_elsewhere), start_mb, peak_mb, bound_mb, kRounds,
      wrong_answer.empty() ? "" : " last_wrong=", wrong_answer.c_str());
  const double ratio = exchange_ms > 0 ? delay_ms / exchange_ms : 0;
  char target[96];
  std::snprintf(target, sizeof target, "ratio<1,peak=%.0fMB<=%.0fMB,all_answered_400/2", peak_mb,
                bound_mb);
  korvane::bench::PrintRatioLine("big_bodies_other_sale_vs_exchange", delay_ms,
                                 "ms(delay,ref=one_bare_exchange)", exchange_ms, ratio, target,
                                 ratio < 1 && peak_mb <= bound_mb && big_wrong == 0);
  elsewhere.Stop();
  service.Stop();
  return 0;
}

int Burst() {
  TE2eOfd ofd;
  TE2eService service("bench_burst", korvane::e2e::TDatabase{}, ofd.Port(),
                      korvane::e2e::LoadRun());
  StartService(service);
  // Each caller on a register of its own, so that no call waits for another's register.
  constexpr int kCallers = 48, kCallsEach = 9;
  std::vector<std::uint32_t> kkms;
  for (int c = 0; c < kCallers; ++c) kkms.push_back(9101 + static_cast<std::uint32_t>(c));
  std::string why;
  if (!korvane::e2e::SetUpRegisters(service, kkms, &why, 8)) throw std::runtime_error(why);
  // A first sale on each, for its receipt image.
  std::vector<std::string> sales, images;
  json::array items;
  for (int i = 0; i < 2000; ++i)
    items.push_back(json::object{{"type", 1},
                                 {"commodity",
                                  {{"name", "Item number " + std::to_string(i)},
                                   {"section_code", "1"},
                                   {"measure_unit_code", "796"},
                                   {"quantity", 1},
                                   {"price", 1},
                                   {"sum", 1}}}});
  for (const std::uint32_t kkm : kkms) {
    const TAnswer first =
        Must(service.Call("TradeOperation", json::serialize(korvane::fakes::CashSaleBody(kkm)),
                          korvane::e2e::kCashierPin),
             "TradeOperation");
    // A sale of many items and a receipt image of the first sale.
    json::object sale = korvane::fakes::CashSaleBody(kkm);
    sale["items"] = items;
    sale["payments"] = json::array{json::object{{"type", 0}, {"sum", 2000}}};
    sales.push_back(json::serialize(sale));
    images.push_back(json::serialize(
        json::object{{"kkm_ofd_id", kkm},
                     {"fr_shift_number", first.data.at("fr_shift_number")},
                     {"shift_document_number", first.data.at("shift_document_number")},
                     {"image_width", 1024}}));
  }
  // GetKKMList with a body of a long list: valid, within the bounds, and small enough that all
  // callers' bodies at once fit the body budget (beyond it a body is refused, as it must be).
  json::array padding;
  for (int i = 0; i < 4000; ++i) padding.push_back(json::string(std::string(1000, 'x')));
  const std::string list_body = json::serialize(json::object{{"padding", padding}});
  std::this_thread::sleep_for(3s);
  const pid_t pid = service.Process().Pid();
  const double start_mb = MbOf(korvane::e2e::ResidentKb(pid, "VmRSS"));

  std::atomic<int> failed{0};
  std::string failure;
  std::mutex failure_mutex;
  const auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c)
      callers.emplace_back([&, c] {
        for (int i = 0; i < kCallsEach; ++i) {
          const int kind = (c + i) % 3;
          const char* pin = korvane::e2e::kCashierPin;
          const TAnswer a = kind == 0   ? service.Call("TradeOperation", sales[c], pin)
                            : kind == 1 ? service.Call("GetDocumentImage", images[c], pin)
                                        : service.Call("GetKKMList", list_body, pin);
          // An image may be told to come again later (69) when the drawings are full.
          if (a.status != 200 && !(kind == 1 && a.code == 69)) {
            ++failed;
            std::lock_guard lock(failure_mutex);
            failure = std::string(kind == 0   ? "TradeOperation "
                                  : kind == 1 ? "GetDocumentImage "
                                              : "GetKKMList ") +
                      std::to_string(a.status) + " " + a.body.substr(0, 200);
          }
        }
      });
  }
  const double burst_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double peak_mb = MbOf(korvane::e2e::ResidentKb(pid, "VmHWM"));
  const double end_mb = MbOf(korvane::e2e::ResidentKb(pid, "VmRSS"));
  std::this_thread::sleep_for(3s);
  const double after_3s_mb = MbOf(korvane::e2e::ResidentKb(pid, "VmRSS"));
  std::this_thread::sleep_for(27s);
  const double after_mb = MbOf(korvane::e2e::ResidentKb(pid, "VmRSS"));
  std::printf(
      "INFO rss_after_burst start_mb=%.1f peak_mb=%.1f end_of_burst_mb=%.1f after_3s_mb=%.1f "
      "after_30s_mb=%.1f burst_s=%.1f calls=%d failed=%d%s%s\n",
      start_mb, peak_mb, end_mb, after_3s_mb, after_mb, burst_s, kCallers * kCallsEach,
      failed.load(), failure.empty() ? "" : " last_failure=", failure.c_str());
  char target[64];
  std::snprintf(target, sizeof target, "value<=%.0fMB(start+64),no_call_failed", start_mb + 64);
  korvane::bench::PrintLine("rss_30s_after_burst_mb", after_mb, "MB(ref=start)", start_mb, target,
                            after_mb <= start_mb + 64 && failed == 0);
  service.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  return korvane::bench::RunMain("hostile_bench", [&] {
    if (what == "answers") return Answers();
    if (what == "big_bodies") return BigBodies();
    if (what == "burst") return Burst();
    std::fprintf(stderr, "usage: hostile_bench answers | big_bodies | burst\n");
    return 2;
  });
}
