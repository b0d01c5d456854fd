// The built service under load as shops run it: a fake OFD with a memory, the service process on
// SQLite or PostgreSQL with its registers set up over HTTP, and front ends that keep sending
// fiscal documents and record every answer. Used by the crash and two-instance tests, the soak
// run and the end-to-end benchmarks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_service.h"
#include "tests/fakes/fake_ofd_server.h"

namespace korvane::e2e {

inline constexpr const char* kCashierPin = "1111";

// The fake OFD as the tests need it: registration data for COMMAND_INFO, a receipt number and
// check text of its own for each ticket, result 0 for everything else. A request number it has
// answered for a register gets that same answer again (the OFD's idempotence by request number,
// on which resending a document safely rests). While refusing, every connection is closed before
// anything is read. One listener per network namespace named (empty: the test's own), all with
// one memory.
class TMemoryOfd {
 public:
  explicit TMemoryOfd(const std::vector<std::string>& netns = {""});
  std::uint16_t Port(std::size_t listener = 0) const { return servers_[listener]->Port(); }
  void SetRefusing(bool refusing);
  // What every listener received, listener by listener.
  std::vector<fakes::TReceivedFrame> Received() const;

 private:
  fakes::TOfdScript Answer(const fakes::TReceivedFrame& frame);

  std::mutex mutex_;
  std::map<std::pair<std::uint32_t, std::uint16_t>, fakes::TOfdScript> answered_;
  std::uint64_t tickets_ = 0;
  std::vector<std::unique_ptr<fakes::TFakeOfdServer>> servers_;
};

// Drops the service's tables on a server, so that a run starts empty.
void DropServiceTables(const TDatabase& db);

// How the load runs start a service: its log files at level 1 (2 with KORVANE_E2E_FULL_LOGS set),
// nothing on the screen.
TServiceOptions LoadRun(const std::string& netns = {});

// Registers with these ofd_ids saved on the fake OFD (by `callers` at once: each save asks the
// OFD after a random pause), and a cashier bound to all of them. Returns false (with the reason)
// when a step failed.
bool SetUpRegisters(TE2eService& service, const std::vector<std::uint32_t>& ofd_ids,
                    std::string* why, std::size_t callers = 1);

enum class TDocKind { kDeposit, kWithdrawal, kSale, kXReport };
const char* DocKindName(TDocKind kind);

// One call a front end made.
struct TCall {
  std::uint32_t ofd_id = 0;
  std::size_t target = 0;  // which of the front ends' targets it went to
  TDocKind kind = TDocKind::kDeposit;
  std::int64_t hundredths = 0;  // the amount asked for
  bool sent = false;            // reached a listener
  int status = 0;               // 0: no answer came
  std::int64_t code = -1;
  // The document of a 200 answer.
  std::uint32_t fr_shift_number = 0, shift_document_number = 0;
  std::int64_t micros = 0;
};

// The documents the front ends send, by weight.
struct TDocMix {
  int deposits = 1, withdrawals = 0, sales = 0, x_reports = 0;
};

// Front ends: each one a thread that sends one document after another to the registers it
// works (in turn), as fast as the service answers.
class TFrontEnds {
 public:
  struct TTarget {
    std::function<std::uint16_t()> port;  // read again for every call (a restart may move it)
    std::string netns;
  };
  // ofd_ids[i] are the registers of front end i; targets[i % targets.size()] is where it sends.
  TFrontEnds(std::vector<TTarget> targets, std::vector<std::vector<std::uint32_t>> ofd_ids,
             TDocMix mix);
  ~TFrontEnds();
  void Start();
  void Stop();
  std::vector<TCall> Calls() const;
  std::size_t Answered() const { return answered_; }

 private:
  void Run(std::size_t index, std::stop_token stop);

  std::vector<TTarget> targets_;
  std::vector<std::vector<std::uint32_t>> ofd_ids_;
  TDocMix mix_;
  mutable std::mutex mutex_;
  std::vector<TCall> calls_;
  std::atomic<std::size_t> answered_{0};
  std::vector<std::jthread> threads_;
};

// Latency percentile in milliseconds over the calls answered 200 (0 without any).
double PercentileMs(const std::vector<TCall>& calls, double p);

// Resident memory of a process in kB (VmRSS), 0 when it cannot be read.
std::int64_t ResidentKb(pid_t pid, const char* field = "VmRSS");  // "VmHWM": the peak

}  // namespace korvane::e2e
