/*
 * Runs the service under test against a fake OFD and drives it with concurrent front ends.
 * TMemoryOfd opens one fake listener per network namespace, and all of them answer through one
 * memo keyed by register id and request number. SetUpRegisters saves the registers and a cashier
 * over the service's HTTP API. TFrontEnds then starts one thread per front end that calls the API
 * until Stop. Those threads batch their TCall records into a shared list, which PercentileMs
 * reduces to latency figures.
 */
#include "tests/e2e/service_load.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <random>

#include "foundation/db/db_helpers.h"
#include "tests/fakes/ofd_answers.h"
#include "tests/fakes/ofd_test_messages.h"
#include "tests/fakes/trade_requests.h"

namespace korvane::e2e {

namespace json = boost::json;
using fakes::TOfdScript;

// ---- the fake OFD ----

TMemoryOfd::TMemoryOfd(const std::vector<std::string>& netns) {
  for (const std::string& ns : netns) {
    // The listening socket belongs to the namespace of the thread that makes it.
    bool entered = true;
    // The thread is joined at once, so capturing ns and entered by reference is fine, and setns
    // changes only this thread's namespace, never the test's own.
    std::thread([&] {
      if (!ns.empty()) {
        const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
      }
      // A server is added only after entering succeeds, so on success servers_.back() below is the
      // listener just made.
      if (entered) servers_.push_back(std::make_unique<fakes::TFakeOfdServer>());
    }).join();
    if (!entered) throw std::runtime_error("cannot enter network namespace " + ns);
    // Every listener gets the same responder, so all of them share answered_ and tickets_.
    servers_.back()->SetResponder(
        [this](const fakes::TReceivedFrame& frame) { return Answer(frame); });
  }
}

void TMemoryOfd::SetRefusing(bool refusing) {
  // Changes only the default script; answers already remembered in answered_ are still given for
  // repeated request numbers.
  for (auto& s : servers_)
    s->SetDefault(refusing ? TOfdScript::CloseAtOnce() : TOfdScript::Result(0));
}

std::vector<fakes::TReceivedFrame> TMemoryOfd::Received() const {
  std::vector<fakes::TReceivedFrame> all;
  for (const auto& s : servers_) {
    auto frames = s->Received();
    all.insert(all.end(), std::make_move_iterator(frames.begin()),
               std::make_move_iterator(frames.end()));
  }
  return all;
}

TOfdScript TMemoryOfd::Answer(const fakes::TReceivedFrame& frame) {
  // Undecodable frames get result 255 and are not remembered.
  if (!frame.decoded) return TOfdScript::Result(255, "cannot decode");
  const auto command = frame.request.command();
  // INFO answers skip the memo and the lock, so repeated INFO requests are answered afresh.
  if (command == proto::message::COMMAND_INFO) return fakes::InfoAnswer();
  // Guards answered_ and tickets_, which all listeners' responders use.
  std::lock_guard lock(mutex_);
  const auto key = std::pair{frame.header.id, frame.header.ReqNum};
  if (const auto it = answered_.find(key); it != answered_.end()) return it->second;
  TOfdScript s = TOfdScript::Result(0);
  if (command == proto::message::COMMAND_TICKET) {
    // The number is the register id plus a counter shared by all registers, so register 42 taking
    // the third ticket overall gets "42-3".
    const std::string number = std::to_string(frame.header.id) + "-" + std::to_string(++tickets_);
    s.response = fakes::TicketResponse(number, "https://consumer.test/?i=" + number);
  }
  answered_.emplace(key, s);
  return s;
}

// ---- the service process ----

void DropServiceTables(const TDatabase& db) {
  // Uses a connection definition that lives only for this call and is removed before returning.
  AddPGConnectionDef(db.name, "E2EDropTables", db.host, db.port, db.user, db.password);
  auto c = NewFDConnection("E2EDropTables");
  for (const char* table : {"TKKMObject", "TKKMOperator", "operations", "TKKMLease"})
    QueryExecSQL(*c, std::string("DROP TABLE IF EXISTS `") + table + "`");
  SafeFreeConnection(c);
  RemoveConnectionDef("E2EDropTables");
}

TServiceOptions LoadRun(const std::string& netns) {
  return {.netns = netns,
          .log_level_to_file = std::getenv("KORVANE_E2E_FULL_LOGS") ? 2 : 1,
          .log_level_to_screen = 0};
}

// ---- the API ----

bool SetUpRegisters(TE2eService& service, const std::vector<std::uint32_t>& ofd_ids,
                    std::string* why, std::size_t callers) {
  std::vector<json::value> row_ids(ofd_ids.size());
  std::mutex failed_mutex;
  std::string failed;
  {
    std::vector<std::jthread> threads;
    // Callers of 0 run as one thread. Thread t takes indices t, t+callers, and so on; with callers
    // 2 and five ids, thread 0 saves 0, 2 and 4, and thread 1 saves 1 and 3.
    for (std::size_t t = 0; t < std::max<std::size_t>(callers, 1); ++t)
      threads.emplace_back([&, t] {
        for (std::size_t i = t; i < ofd_ids.size(); i += std::max<std::size_t>(callers, 1)) {
          const TAnswer a = CallApi(
              service.Port(), service.Netns(), "SaveKKM",
              json::serialize(json::object{{"ofd_id", ofd_ids[i]}, {"ofd_uid", kFakeOfdUid}}),
              kAdminPin);
          // The lock covers both the failure text and the row_ids write. A failing thread stops,
          // the others go on, and a later failure overwrites an earlier one.
          std::lock_guard lock(failed_mutex);
          if (a.code != 0) {
            failed = "SaveKKM " + std::to_string(ofd_ids[i]) + ": " + a.body;
            return;
          }
          row_ids[i] = a.data.at("ID");
        }
      });
  }
  // Read only after the block above has destroyed the jthreads, which joins them.
  if (!failed.empty()) {
    if (why) *why = failed;
    return false;
  }
  const TAnswer op = CallApi(
      service.Port(), service.Netns(), "SaveOperator",
      json::serialize(json::object{{"name", "Cashier"},
                                   {"access_pin", kCashierPin},
                                   {"role", 3},
                                   {"bindings", json::array(row_ids.begin(), row_ids.end())}}),
      kAdminPin);
  if (op.code != 0) {
    if (why) *why = "SaveOperator: " + op.body;
    return false;
  }
  return true;
}

// ---- front ends ----

const char* DocKindName(TDocKind kind) {
  switch (kind) {
    case TDocKind::kDeposit:
      return "deposit";
    case TDocKind::kWithdrawal:
      return "withdrawal";
    case TDocKind::kSale:
      return "sale";
    default:
      // Anything that is not deposit, withdrawal or sale is named as an X report.
      return "X report";
  }
}

namespace {

double Amount(std::int64_t hundredths) {
  // Converts hundredths to currency units, so 250 becomes 2.5.
  return static_cast<double>(hundredths) / 100.0;
}

}  // namespace

TFrontEnds::TFrontEnds(std::vector<TTarget> targets,
                       std::vector<std::vector<std::uint32_t>> ofd_ids, TDocMix mix)
    : targets_(std::move(targets)), ofd_ids_(std::move(ofd_ids)), mix_(mix) {}

TFrontEnds::~TFrontEnds() {
  Stop();
}

void TFrontEnds::Start() {
  for (std::size_t i = 0; i < ofd_ids_.size(); ++i)
    threads_.emplace_back([this, i](std::stop_token stop) { Run(i, stop); });
}

void TFrontEnds::Stop() {
  // Asks every thread to stop before joining any, so they wind down together rather than one after
  // another.
  for (auto& t : threads_) t.request_stop();
  threads_.clear();  // joins
}

std::vector<TCall> TFrontEnds::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void TFrontEnds::Run(std::size_t index, std::stop_token stop) {
  const TTarget& target = targets_[index % targets_.size()];
  const std::vector<std::uint32_t>& mine = ofd_ids_[index];
  // A front end without registers ends at once and records nothing.
  if (mine.empty()) return;
  // The seed is fixed per index (index 2 gives 15855), so each front end's sequence of kinds and
  // amounts repeats from run to run.
  std::mt19937 random(static_cast<std::uint32_t>(index * 7919 + 17));
  const int total = mix_.deposits + mix_.withdrawals + mix_.sales + mix_.x_reports;
  std::vector<TCall> local;
  for (std::size_t n = 0; !stop.stop_requested(); ++n) {
    TCall call;
    call.ofd_id = mine[n % mine.size()];
    call.target = index % targets_.size();
    // With weights 1, 0, 2, 1, total is 4: pick 0 is a deposit, 1 and 2 are sales, and 3 is an X
    // report.
    const int pick = static_cast<int>(random() % static_cast<unsigned>(total));
    call.kind = pick < mix_.deposits                                   ? TDocKind::kDeposit
                : pick < mix_.deposits + mix_.withdrawals              ? TDocKind::kWithdrawal
                : pick < mix_.deposits + mix_.withdrawals + mix_.sales ? TDocKind::kSale
                                                                       : TDocKind::kXReport;
    call.hundredths =
        call.kind == TDocKind::kWithdrawal ? 100 + random() % 900 : 1000 + random() % 9000;
    std::string name, body, pin = kCashierPin;
    switch (call.kind) {
      case TDocKind::kDeposit:
      case TDocKind::kWithdrawal:
        name = "MoneyPlacement";
        body = json::serialize(json::object{{"kkm_ofd_id", call.ofd_id},
                                            {"operation", call.kind == TDocKind::kDeposit ? 0 : 1},
                                            {"sum", Amount(call.hundredths)}});
        break;
      case TDocKind::kSale:
        name = "TradeOperation";
        // Records the sale amount as 250.00, the same for every sale.
        call.hundredths = 25000;
        body = json::serialize(fakes::CashSaleBody(call.ofd_id));
        break;
      case TDocKind::kXReport:
        name = "ZXReport";
        body = json::serialize(json::object{{"kkm_ofd_id", call.ofd_id}, {"report_type", 1}});
        pin = kAdminPin;  // reports are for senior cashiers and administrators
        break;
    }
    const auto begin = std::chrono::steady_clock::now();
    // The port is read again for each call.
    const TAnswer a = CallApi(target.port(), target.netns, name, body, pin);
    call.micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - begin)
                      .count();
    call.sent = a.sent;
    call.status = a.status;
    call.code = a.code;
    // Counts every 200 answer, whatever its code. The document numbers are kept only when present
    // and numeric.
    if (a.status == 200) {
      if (const auto* d = a.data.if_object()) {
        if (const auto* s = d->if_contains("fr_shift_number"); s && s->is_number())
          call.fr_shift_number = s->to_number<std::uint32_t>();
        if (const auto* s = d->if_contains("shift_document_number"); s && s->is_number())
          call.shift_document_number = s->to_number<std::uint32_t>();
      }
      ++answered_;
    }
    local.push_back(call);
    // When the call never reached a listener, the loop pauses briefly instead of spinning.
    if (!a.sent) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // service down
    // Batches of 64 go to calls_ so that Calls() sees progress mid-run without locking on every
    // call.
    if (local.size() >= 64) {
      std::lock_guard lock(mutex_);
      calls_.insert(calls_.end(), local.begin(), local.end());
      local.clear();
    }
  }
  // Flushes the last partial batch after the stop request.
  std::lock_guard lock(mutex_);
  calls_.insert(calls_.end(), local.begin(), local.end());
}

double PercentileMs(const std::vector<TCall>& calls, double p) {
  std::vector<std::int64_t> micros;
  for (const auto& c : calls)
    if (c.status == 200) micros.push_back(c.micros);
  if (micros.empty()) return 0;
  std::sort(micros.begin(), micros.end());
  // Nearest-rank with rounding: with 5 answered calls and p 0.95, 0.95*4+0.5 gives index 4. The
  // min clamps p values above 1.
  const auto at = static_cast<std::size_t>(p * static_cast<double>(micros.size() - 1) + 0.5);
  return static_cast<double>(micros[std::min(at, micros.size() - 1)]) / 1000.0;
}

std::int64_t ResidentKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.starts_with(prefix)) return std::atoll(line.c_str() + prefix.size());
  return 0;
}

}  // namespace korvane::e2e
