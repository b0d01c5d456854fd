// What a hostile OFD answer within the frame limit (16 MiB) costs to decode, against a normal
// answer's decode: millions of empty advertisements, more than a million valid ones, and a report
// of millions of sections. Time is the median of alternating rounds; memory is the peak resident
// growth of one decode (the peak is reset before each through /proc/self/clear_refs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cashregister/ofd/ofd_frame.h"
#include "cashregister/proto/message.pb.h"
#include "cashregister/proto/proto_codec.h"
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

}  // namespace

int main() {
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
