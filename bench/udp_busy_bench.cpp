// From instance A taking a register to instance B's busy list holding the entry, two real
// instances in network namespaces made here (root), on one UDP port. The reference is one bare
// datagram between the same two namespaces. Rounds alternate; medians are reported.
//   BENCH udp_busy_notice_us <p50> us ref=<bare datagram p50> ratio=... target=value<1000
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/e2e/korvane_process.h"
#include "tests/e2e/netns_pair.h"
#include "tests/e2e/peer_process.h"

namespace {

using namespace korvane::e2e;

std::int64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The last number of an answer line ("taken 7 <t0>", "seen 7 <t1>").
std::int64_t LastNumber(const std::optional<std::string>& line) {
  if (!line) throw std::runtime_error("an instance did not answer");
  return std::stoll(line->substr(line->rfind(' ') + 1));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One datagram from a socket in namespace a to one bound in namespace b: microseconds.
class TBareDatagram {
 public:
  TBareDatagram(const TNetnsPair& net, std::uint16_t port) {
    from_ = SocketIn(net.A(), SOCK_DGRAM);
    to_ = SocketIn(net.B(), SOCK_DGRAM);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, TNetnsPair::kAddressB, &a.sin_addr);
    ::bind(to_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    dest_ = a;
  }
  ~TBareDatagram() {
    ::close(from_);
    ::close(to_);
  }
  double RoundUs() const {
    char buf[256];
    const std::int64_t t0 = MonoNs();
    ::sendto(from_, "{\"command_type\":0}", 18, 0, reinterpret_cast<const sockaddr*>(&dest_),
             sizeof dest_);
    pollfd p{to_, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) throw std::runtime_error("the bare datagram was lost");
    ::recv(to_, buf, sizeof buf, 0);
    return static_cast<double>(MonoNs() - t0) / 1000.0;
  }

 private:
  int from_ = -1, to_ = -1;
  sockaddr_in dest_{};
};

}  // namespace

int main() {
  constexpr int kRounds = 200;
  TNetnsPair net;
  const std::uint16_t udp = FreePort();
  const std::map<std::string, std::string> env = {{"KORVANE_UDP_BROADCAST", TNetnsPair::kBroadcast},
                                                  {"KORVANE_UDP_PORT", std::to_string(udp)},
                                                  {"KORVANE_PEER_WAIT_MS", "0"}};
  TPeerProcess a("bench_a", net.A(), env, 8080, 20);
  TPeerProcess b("bench_b", net.B(), env, 8080, 20);
  if (!a.Expect("guid ") || !b.Expect("guid ")) {
    std::fprintf(stderr, "udp_busy_bench: the instances did not start\n");
    return 1;
  }
  for (int i = 1; i <= kRounds; ++i)
    if (!a.Ask("store " + std::to_string(i), "stored")) return 1;
  const TBareDatagram bare(net, static_cast<std::uint16_t>(udp + 1 == 0 ? 1 : udp + 1));
  std::vector<double> ours, ref;
  for (int i = 1; i <= kRounds; ++i) {
    const std::string id = std::to_string(i);
    b.Ask("watch " + id, "watching");
    const std::int64_t t0 = LastNumber(a.Ask("take " + id, "taken " + id + " "));
    const std::int64_t t1 = LastNumber(b.Expect("seen " + id + " ", std::chrono::seconds(5)));
    ours.push_back(static_cast<double>(t1 - t0) / 1000.0);
    a.Ask("release " + id, "released");
    ref.push_back(bare.RoundUs());
  }
  const double value = Median(ours), reference = Median(ref);
  std::sort(ours.begin(), ours.end());
  std::printf("INFO udp_busy_notice p50=%.1fus p90=%.1fus max=%.1fus bare_p50=%.1fus rounds=%d\n",
              value, ours[ours.size() * 9 / 10], ours.back(), reference, kRounds);
  std::printf("BENCH udp_busy_notice_us %.1f us ref=%.1f ratio=%.3f target=value<1000 %s\n", value,
              reference, reference > 0 ? value / reference : 0, value < 1000 ? "PASS" : "MISS");
  return 0;
}
