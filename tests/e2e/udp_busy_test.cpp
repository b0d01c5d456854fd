// Busy notices between two real instances, one per network namespace (the test creates them),
// on one UDP port: a take on one holds GetKKM on the other, a release frees it there at once, a
// start learns what the running instance holds, and a free notice speaks only for its sender.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/e2e/korvane_process.h"
#include "tests/e2e/netns_pair.h"
#include "tests/e2e/peer_process.h"

namespace korvane::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kAllHosts = "4C06BA61A05841B5B81ED5CEDD96E35B";

class UdpBusy : public ::testing::Test {
 protected:
  // busy_limit_s: how long a GetKKM waits before it fails with 69. Shorter than the sweep of
  // stale entries (20 s), so a take that succeeds was freed by a notice, not by the sweep.
  std::unique_ptr<TPeerProcess> Start(const std::string& name, const std::string& netns,
                                      int busy_limit_s = 8) {
    auto p = std::make_unique<TPeerProcess>(
        name, netns,
        std::map<std::string, std::string>{{"KORVANE_UDP_BROADCAST", TNetnsPair::kBroadcast},
                                           {"KORVANE_UDP_PORT", std::to_string(udp_)},
                                           {"KORVANE_PEER_WAIT_MS", "0"}},
        8080, busy_limit_s);
    const auto guid = p->Expect("guid ");
    EXPECT_TRUE(guid) << "the instance did not start";
    return p;
  }

  // Waits until the instance's busy list line satisfies the predicate; the last line seen.
  static std::string BusyUntil(TPeerProcess& p, const std::function<bool(const std::string&)>& ok) {
    std::string line;
    for (int i = 0; i < 500; ++i) {
      line = p.Ask("busy", "busy").value_or("");
      if (ok(line)) break;
      std::this_thread::sleep_for(10ms);
    }
    return line;
  }
  static bool Has(const std::string& line, const std::string& entry) {
    return (line + " ").find(" " + entry + " ") != std::string::npos;
  }

  // Both store register 7, A takes it, and B has seen A's notice.
  static void TakeSevenOnASeenByB(TPeerProcess& a, TPeerProcess& b) {
    ASSERT_TRUE(a.Ask("store 7", "stored"));
    ASSERT_TRUE(b.Ask("store 7", "stored"));
    ASSERT_TRUE(b.Ask("watch 7", "watching"));
    ASSERT_TRUE(a.Ask("take 7", "taken 7"));
    ASSERT_TRUE(b.Expect("seen 7"));
  }

  // A hand-made status packet sent to the instance in that namespace.
  void SendNotice(const std::string& netns, std::uint32_t ofd_id, int status,
                  const std::string& sender) {
    const int fd = SocketIn(netns, SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    const std::string body =
        "{\"ofd_id\":" + std::to_string(ofd_id) + ",\"status\":" + std::to_string(status) + "}";
    std::string escaped;
    for (char c : body) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    const std::string packet = "{\"command_type\":0,\"guid_sender\":\"" + sender +
                               "\",\"guid_receiver\":\"" + kAllHosts + "\",\"body\":\"" + escaped +
                               "\"}";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(udp_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
  }

  TNetnsPair net_;
  std::uint16_t udp_ = FreePort();
};

TEST_F(UdpBusy, ATakeHoldsThePeersGetKKMAndTheReleaseFreesItThereAtOnce) {
  auto a = Start("a", net_.A());
  auto b = Start("b", net_.B());
  ASSERT_NO_FATAL_FAILURE(TakeSevenOnASeenByB(*a, *b));
  EXPECT_TRUE(
      Has(b->Ask("busy", "busy").value_or(""), std::string("7:peer@") + TNetnsPair::kAddressA));

  b->Command("take 7");
  EXPECT_FALSE(b->Expect("taken 7", 500ms)) << "B took a register A holds";
  ASSERT_TRUE(a->Ask("watch 7", "watching"));  // A's own entry is there already
  ASSERT_TRUE(a->Expect("seen 7"));
  ASSERT_TRUE(a->Ask("release 7", "released 7"));
  // Freed by A's notice: without it B would fail with 69 after its limit.
  const auto got = b->Expect("", 15s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->substr(0, 7), "taken 7") << *got;
  // And A learns B's take in turn.
  const std::string a_busy = BusyUntil(*a, [](const std::string& l) {
    return Has(l, std::string("7:peer@") + TNetnsPair::kAddressB);
  });
  EXPECT_TRUE(Has(a_busy, std::string("7:peer@") + TNetnsPair::kAddressB)) << a_busy;
}

TEST_F(UdpBusy, AStartedInstanceLearnsWhatTheRunningOneHolds) {
  auto a = Start("a", net_.A());
  ASSERT_TRUE(a->Ask("store 3", "stored"));
  ASSERT_TRUE(a->Ask("store 4", "stored"));
  ASSERT_TRUE(a->Ask("take 3", "taken 3"));
  ASSERT_TRUE(a->Ask("take 4", "taken 4"));
  // B was not there for those notices: it learns them by asking at its start.
  auto b = Start("b", net_.B());
  const std::string line = BusyUntil(*b, [](const std::string& l) {
    return Has(l, std::string("3:peer@") + TNetnsPair::kAddressA) &&
           Has(l, std::string("4:peer@") + TNetnsPair::kAddressA);
  });
  EXPECT_TRUE(Has(line, std::string("3:peer@") + TNetnsPair::kAddressA)) << line;
  EXPECT_TRUE(Has(line, std::string("4:peer@") + TNetnsPair::kAddressA)) << line;
  // A answered for its own entries only: it holds no learnt ones to announce.
  EXPECT_EQ(a->Ask("busy", "busy").value_or(""),
            "busy 3:own@" + std::string(TNetnsPair::kAddressA) + " 4:own@" + TNetnsPair::kAddressA);
}

TEST_F(UdpBusy, AFreeNoticeRemovesOnlyTheSendersEntries) {
  auto a = Start("a", net_.A());
  auto b = Start("b", net_.B());
  ASSERT_TRUE(b->Ask("store 9", "stored"));
  ASSERT_TRUE(b->Ask("take 9", "taken 9"));
  ASSERT_TRUE(a->Ask("store 5", "stored"));
  ASSERT_TRUE(b->Ask("watch 5", "watching"));
  ASSERT_TRUE(a->Ask("take 5", "taken 5"));
  ASSERT_TRUE(b->Expect("seen 5"));

  // Free notices from other instances: one for B's own entry, one for A's entry from a third.
  SendNotice(net_.B(), 9, 0, "0123456789ABCDEF0123456789ABCDEF");
  SendNotice(net_.B(), 5, 0, "FEDCBA9876543210FEDCBA9876543210");
  std::string logs;
  for (int i = 0; i < 500 && logs.find("register 9 ignored") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    logs = b->AllLogs();
  }
  EXPECT_NE(logs.find("Free notice from 127.0.0.1 for register 9 ignored: this instance holds it"),
            std::string::npos)
      << logs;
  const std::string line = b->Ask("busy", "busy").value_or("");
  EXPECT_TRUE(Has(line, std::string("9:own@") + TNetnsPair::kAddressB)) << line;
  EXPECT_TRUE(Has(line, std::string("5:peer@") + TNetnsPair::kAddressA)) << line;

  // A's own release does remove A's entry on B.
  ASSERT_TRUE(a->Ask("release 5", "released 5"));
  const std::string after = BusyUntil(*b, [](const std::string& l) {
    return !Has(l, std::string("5:peer@") + TNetnsPair::kAddressA);
  });
  EXPECT_FALSE(Has(after, std::string("5:peer@") + TNetnsPair::kAddressA)) << after;
  EXPECT_TRUE(Has(after, std::string("9:own@") + TNetnsPair::kAddressB)) << after;
}

// A killed instance sends no free notices, and once restarted its notices carry a new id: its
// start frees on the peer what its earlier run held, long before the sweep of stale entries.
TEST_F(UdpBusy, AKilledInstancesRestartFreesOnThePeerWhatItHeld) {
  auto a = Start("a", net_.A());
  auto b = Start("b", net_.B());
  ASSERT_NO_FATAL_FAILURE(TakeSevenOnASeenByB(*a, *b));
  a->Kill();
  auto restarted = Start("a_again", net_.A());
  const std::string held = std::string("7:peer@") + TNetnsPair::kAddressA;
  const std::string line = BusyUntil(*b, [&](const std::string& l) { return !Has(l, held); });
  EXPECT_FALSE(Has(line, held)) << line;
  const auto got = b->Ask("take 7", "", 15s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->substr(0, 7), "taken 7") << *got;
}

}  // namespace
}  // namespace korvane::e2e
