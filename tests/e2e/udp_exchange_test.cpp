// The UDP exchange between instances, with the built binary: datagrams from a hand-made peer on
// loopback, and two real instances in network namespaces the test creates (they must share one
// port, which two processes on one loopback cannot do for unicast answers).
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "foundation/core/string_cipher.h"
#include "tests/e2e/korvane_process.h"
#include "tests/e2e/netns_pair.h"
#include "tests/e2e/readme_key.h"

namespace korvane::e2e {
namespace {

// Two key texts (128 hex digits each: Base64 of a 46-character password, in hex).
const std::string kKey =
    "53323979646D46755A5342755A58523362334A724947746C65546F675A6D397964486B7463326C344945465451"
    "306C4A49474E6F59584A7A494739724C673D3D";
// Differs from kKey, so an instance under it cannot decrypt a reply made under kKey; the mixed-key
// case expects that failure as a UDPRead exception line.
const std::string kOtherKey =
    "515735766447686C636942755A58523362334A724947746C65546F675A6D397964486B7463326C344945465451"
    "306C4A49474E6F59584A7A4947397249513D3D";
// Goes as guid_receiver into every hand-made packet, and the keyed settings answer must carry the
// same value back.
const std::string kAllHosts = "4C06BA61A05841B5B81ED5CEDD96E35B";

// Builds the settings file text with the HTTP port and database password filled in; the default
// password "pw-of-A" is what the settings answers below must echo.
std::string Conf(std::uint16_t port, const std::string& password = "pw-of-A") {
  return "{\"http_port\": " + std::to_string(port) +
         ", \"log_level_to_file\": 2, \"log_level_to_screen\": 1, \"db_driver\": \"SQLite\", "
         "\"db_name\": \"KRVNE\", \"db_password\": \"" +
         password + "\", \"graylog_stream_name\": \"stream-of-A\"}";
}

// Overwrites Korvane.conf in the process directory; it has to happen before Start, because a start
// without this file asks peers for settings or falls back to defaults.
void WriteConf(const TKorvaneProcess& p, const std::string& text) {
  std::ofstream(p.Dir() / "Korvane.conf") << text;
}

// Advances by one character, so overlapping hits count: "aa" in "aaa" gives 2.
std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Waits until the service's logs hold the text `times` times.
bool WaitForLog(const TKorvaneProcess& p, const std::string& text, std::size_t times = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Checks every 10 ms until the deadline; counting instead of finding lets a caller wait for the
  // n-th copy of a line that already occurs earlier, as the bad-datagram loop does with the
  // repeated sender text.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (CountOf(p.AllLogs(), text) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A peer of our own on loopback: its own port, hand-made datagrams.
class TUdpPeer {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into
  // port_; the namespace name goes to SocketIn, and the last test passes one so the peer sits
  // beside an instance in a namespace.
  explicit TUdpPeer(const std::string& netns = {}) {
    fd_ = SocketIn(netns, SOCK_DGRAM);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TUdpPeer() { ::close(fd_); }
  std::uint16_t Port() const { return port_; }

  void Send(std::uint16_t to, std::string_view data) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram and its source port.
  std::optional<std::pair<std::string, std::uint16_t>> Receive(
      std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    // The limit becomes poll's millisecond timeout; both a timeout (0) and an error (-1) yield
    // nullopt.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    // 65536 bytes is more than any UDP payload, so a datagram is never cut short; the 65000-byte
    // request relies on this.
    std::string buf(65536, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    // Shrinks to the received length; an empty datagram gives an empty string, not nullopt.
    buf.resize(static_cast<std::size_t>(n));
    // The source port is returned so a test can check which socket the service answered from.
    return std::pair{buf, ntohs(from.sin_port)};
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Wraps a body in the packet envelope; the tests send command 2, the type that the service's
// settings answers carry.
std::string Packet(int command, const std::string& body, const std::string& sender = "PEERGUID") {
  boost::json::object o;
  o["command_type"] = command;
  o["guid_sender"] = sender;
  o["guid_receiver"] = kAllHosts;
  o["body"] = body;
  return boost::json::serialize(o);
}

// Written as literal text so its length is known for padding; its last character is the closing
// brace, which the padding step inserts before.
const std::string kMasterRequest =
    R"({"command_type":1,"guid_sender":"PEERGUID","guid_receiver":")" + kAllHosts +
    R"(","body":""})";

struct TRunning {
  std::unique_ptr<TKorvaneProcess> process;
  std::uint16_t http = 0;
  std::uint16_t udp = 0;
};

// A started instance on loopback with a settings file.
TRunning StartOnLoopback(const std::string& name, const std::string& key) {
  // Each port comes from its own FreePort call; the key is set only when non-empty, so "" means
  // the variable is absent, which the keyless instance needs.
  TRunning r{std::make_unique<TKorvaneProcess>(name), FreePort(), FreePort()};
  r.process->SetEnv("KORVANE_UDP_PORT", std::to_string(r.udp));
  if (!key.empty()) r.process->SetEnv("KORVANE_UDP_KEY", key);
  WriteConf(*r.process, Conf(r.http));
  r.process->Start();
  return r;
}

// substr(6) drops "VmRSS:", and stol skips the spaces and stops at " kB"; it gives -1 when the
// line or the file is missing.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// The README's recipe gives a fresh key each time that the service's own check accepts; a key
// that fails a check is refused with a line that names that check.
TEST(UdpKey, TheReadmeRecipeGivesKeysTheServiceAcceptsAndARefusalNamesTheCheck) {
  // The recipe runs twice and the two keys must differ, so it cannot return a fixed key.
  const std::string recipe = ReadmeKeyRecipe();
  const std::string first = ShellOutput(recipe), second = ShellOutput(recipe);
  EXPECT_EQ(KeyTextProblem(first), "") << first;
  EXPECT_EQ(KeyTextProblem(second), "") << second;
  EXPECT_NE(first, second);
  struct TCase {
    std::string name, key, refusal;  // refusal: the line's start, empty when accepted
  };
  // 64 random bytes give 128 hex digits, the right length but not Base64 text; cutting the recipe
  // key to 126 characters fails only the length check.
  const TCase cases[] = {
      {"recipe", first, ""},
      {"hexrand", ShellOutput("openssl rand -hex 64"),
       "KORVANE_UDP_KEY is hexadecimal but does not spell a Base64 text"},
      {"short", first.substr(0, 126), "KORVANE_UDP_KEY is 126 characters long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a fresh instance, and a refused key must still let the service come up and
    // answer ping.
    auto a = StartOnLoopback("udp_key_" + c.name, c.key);
    ASSERT_TRUE(a.process->WaitForPing(a.http)) << a.process->Stdout();
    const std::string logs = a.process->AllLogs();
    // An accepted key leaves no line starting "KORVANE_UDP_KEY "; for a refusal, "]: " pins the
    // text to the start of a message after the bracketed log header.
    if (c.refusal.empty())
      EXPECT_EQ(logs.find("KORVANE_UDP_KEY "), std::string::npos) << logs;
    else
      EXPECT_NE(logs.find("]: " + c.refusal), std::string::npos) << logs;
    EXPECT_EQ(logs.find(c.key), std::string::npos);  // never logged
  }
}

TEST(UdpExchange, BadDatagramsAreLoggedOnceWithTheirSenderAndDropped) {
  auto a = StartOnLoopback("udp_bad", kKey);
  ASSERT_TRUE(a.process->WaitForPing(a.http)) << a.process->Stdout();
  const TUdpPeer peer;
  // Every log line for a bad datagram must name this sender, the peer's loopback address and its
  // port.
  const std::string from = "(from 127.0.0.1:" + std::to_string(peer.Port()) + ")";
  const std::string notice = R"({"command_type":0,"guid_sender":"PEERGUID","guid_receiver":")" +
                             kAllHosts + R"(","body":)";
  // Covers non-JSON, non-object JSON, truncated text, a wrong-typed or out-of-range command_type,
  // non-string fields, invalid UTF-8, and notices (command 0) whose bodies are not JSON, are an
  // array, or hold values just beyond the range: -1, 2^32 as ofd_id, 256 as status, or a quoted
  // id.
  const std::string bad[] = {
      "",
      "not json at all",
      "[1,2,3]",
      "\"a string\"",
      "{\"command_type\":",
      R"({"command_type":"1"})",
      R"({"command_type":300})",
      R"({"command_type":-1})",
      R"({"command_type":1.5})",
      R"({"command_type":0,"body":7})",
      R"({"command_type":0,"guid_sender":["x"]})",
      std::string("{\"command_type\":0,\"body\":\"\xff\xfe\"}"),  // not UTF-8
      notice + R"("not json"})",
      notice + R"("{\"ofd_id\":-1,\"status\":1}"})",
      notice + R"("{\"ofd_id\":4294967296,\"status\":1}"})",
      notice + R"("{\"ofd_id\":5,\"status\":256}"})",
      notice + R"("{\"ofd_id\":\"5\",\"status\":1}"})",
      notice + R"("[5,1]"})",
  };
  std::size_t sent = 0;
  // Waiting for the sent-th sender line after each send ties each log line to its datagram, and a
  // missing line names the datagram that caused it.
  for (const auto& d : bad) {
    peer.Send(a.udp, d);
    ++sent;
    ASSERT_TRUE(WaitForLog(*a.process, from, sent)) << "not logged: " << d;
  }
  // Exactly one line per datagram, each the exception line.
  const std::string logs = a.process->AllLogs();
  // Equal counts mean no datagram was logged twice or passed over without a line.
  EXPECT_EQ(CountOf(logs, from), sent);
  EXPECT_EQ(CountOf(logs, "TKorvaneMain.UDPRead exception: ["), sent);
  EXPECT_TRUE(a.process->WaitForPing(a.http));

  // A valid packet of almost 64 KiB is read whole: the request is answered.
  std::string big = kMasterRequest;
  // Inserts 65000 minus the current length in spaces before the final brace, so the request stays
  // valid JSON and reaches exactly 65000 bytes; a 90-byte request gets 64910 spaces.
  big.insert(big.size() - 1, 65000 - big.size(), ' ');
  peer.Send(a.udp, big);
  const auto answer = peer.Receive();
  ASSERT_TRUE(answer) << a.process->AllLogs();
  EXPECT_NE(answer->first.find("\"command_type\":2"), std::string::npos);
}

TEST(UdpExchange, AFloodOfJunkNeitherGrowsMemoryNorStopsTheService) {
  auto a = StartOnLoopback("udp_flood", kKey);
  ASSERT_TRUE(a.process->WaitForPing(a.http)) << a.process->Stdout();
  const TUdpPeer peer;
  // 1200 opening braces are never valid JSON, so each datagram takes the exception path.
  const std::string junk(1200, '{');
  auto flood = [&](int n) {
    for (int i = 0; i < n; ++i) peer.Send(a.udp, junk);
  };
  // The first 3000 datagrams run before the baseline, so the allocator's and log buffers' early
  // growth is not counted as a leak.
  flood(3000);  // the allocator and the log buffers settle
  ASSERT_TRUE(WaitForLog(*a.process, "TKorvaneMain.UDPRead exception: ["));
  ASSERT_TRUE(a.process->WaitForPing(a.http));
  const long before = RssKiB(a.process->Pid());
  flood(30000);
  EXPECT_TRUE(a.process->WaitForPing(a.http)) << "the service stopped answering under a flood";
  const long after = RssKiB(a.process->Pid());
  ASSERT_GT(before, 0);
  if (BinarySizesMeanSomething()) {
    // The bound is 16 MiB (16 * 1024 KiB), checked only when BinarySizesMeanSomething holds; the
    // ping check runs either way.
    EXPECT_LT(after - before, 16 * 1024) << "RSS grew from " << before << " to " << after << " KiB";
  }
  // Still handled one by one: a request after the flood is answered.
  peer.Send(a.udp, kMasterRequest);
  // Skips any other datagram and ends once 10 s pass with none; returning on the first answer
  // counts as a pass.
  while (auto d = peer.Receive()) {
    if (d->first.find("\"command_type\":2") != std::string::npos) return;
  }
  ADD_FAILURE() << "no answer after the flood";
}

TEST(UdpExchange, SettingsRequestsAreAnsweredFromTheServicePortOnlyUnderTheKey) {
  auto keyed = StartOnLoopback("udp_keyed", kKey);
  auto keyless = StartOnLoopback("udp_keyless", "");
  ASSERT_TRUE(keyed.process->WaitForPing(keyed.http)) << keyed.process->Stdout();
  ASSERT_TRUE(keyless.process->WaitForPing(keyless.http)) << keyless.process->Stdout();
  const TUdpPeer peer;

  peer.Send(keyed.udp, kMasterRequest);
  const auto answer = peer.Receive();
  ASSERT_TRUE(answer);
  // The source port must equal the instance's UDP port, so the answer leaves from the socket it
  // listens on, not from a new one.
  EXPECT_EQ(answer->second, keyed.udp) << "not sent from the service's own socket";
  const auto packet = boost::json::parse(answer->first).as_object();
  EXPECT_EQ(packet.at("command_type").as_int64(), 2);
  EXPECT_EQ(packet.at("guid_sender").as_string().size(), 32u);
  EXPECT_EQ(packet.at("guid_receiver").as_string(), kAllHosts);
  // The body is ciphertext under kKey; once decrypted it is JSON holding Settings and ofdList.
  const std::string plain = DecryptStr(kKey, std::string(packet.at("body").as_string()));
  const auto reply = boost::json::parse(plain).as_object();
  const auto& settings = reply.at("Settings").as_object();
  EXPECT_EQ(settings.at("http_port").as_int64(), keyed.http);
  EXPECT_EQ(settings.at("db_password").as_string(), "pw-of-A");
  // The late-reply test expects the same two entries after its rejected reply.
  EXPECT_EQ(reply.at("ofdList").as_array().size(), 2u);
  EXPECT_EQ(keyed.process->AllLogs().find(kKey), std::string::npos) << "the key is logged";

  peer.Send(keyless.udp, kMasterRequest);
  // The keyless instance must log the refusal; no answer to the peer is expected.
  EXPECT_TRUE(WaitForLog(*keyless.process, "not answered: no KORVANE_UDP_KEY"));
}

TEST(UdpExchange, ALateSettingsReplyIsDroppedAndChangesNothing) {
  auto a = StartOnLoopback("udp_late", kKey);
  ASSERT_TRUE(a.process->WaitForPing(a.http)) << a.process->Stdout();
  const TUdpPeer peer;
  const std::string evil =
      R"({"Settings":{"http_port":1,"db_driver":"PG","db_password":"evil"},"ofdList":[]})";
  // Encrypted under the right key, so the only reason left to drop it is that the instance is not
  // waiting for settings.
  peer.Send(a.udp, Packet(2, EncryptStr(kKey, evil)));
  ASSERT_TRUE(WaitForLog(*a.process, "dropped: this instance is not waiting for one"));
  peer.Send(a.udp, kMasterRequest);
  const auto answer = peer.Receive();
  ASSERT_TRUE(answer);
  const auto packet = boost::json::parse(answer->first).as_object();
  const auto reply =
      boost::json::parse(DecryptStr(kKey, std::string(packet.at("body").as_string()))).as_object();
  // The original password and two-entry list come back, so the dropped reply changed nothing.
  EXPECT_EQ(reply.at("Settings").as_object().at("db_password").as_string(), "pw-of-A");
  EXPECT_EQ(reply.at("ofdList").as_array().size(), 2u);
}

// Two instances, one per namespace, on one UDP port.
struct TPeers {
  TNetnsPair net;
  // Both instances use this one port, each in its own namespace.
  std::uint16_t udp = FreePort();

  // Configures but neither writes a settings file nor starts; wait_ms bounds how long a start
  // without a file waits for a peer's settings.
  std::unique_ptr<TKorvaneProcess> Make(const std::string& name, const std::string& netns,
                                        const std::string& key, int wait_ms) {
    auto p = std::make_unique<TKorvaneProcess>(name);
    p->SetNetns(netns);
    p->SetEnv("KORVANE_UDP_BROADCAST", TNetnsPair::kBroadcast);
    p->SetEnv("KORVANE_UDP_PORT", std::to_string(udp));
    p->SetEnv("KORVANE_PEER_WAIT_MS", std::to_string(wait_ms));
    if (!key.empty()) p->SetEnv("KORVANE_UDP_KEY", key);
    return p;
  }
};

TEST(UdpPeers, AStartWithoutAFileTakesThePeersSettingsOnlyUnderTheSameKey) {
  struct TCase {
    std::string a_key, b_key;
    bool takes;
  };
  // Taken from the README, so the documented key must also work between two peers.
  const std::string recipe_key = ReadmeKey();
  const TCase cases[] = {
      {kKey, kKey, true},  {recipe_key, recipe_key, true}, {kKey, kOtherKey, false},
      {kKey, "", false},   {"", kKey, false},
      {"", "", false},  // no built-in key that every installation would share
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("A key " + c.a_key.substr(0, 4) + ", B key " + c.b_key.substr(0, 4));
    TPeers peers;
    // A gets a settings file and is started and pinged first, so it can answer when B starts.
    auto a = peers.Make("peer_a", peers.net.A(), c.a_key, 200);
    const std::uint16_t http = FreePort();
    WriteConf(*a, Conf(http));
    a->Start();
    ASSERT_TRUE(a->WaitForPing(http)) << a->Stdout();
    // B has no file; it waits 10 s when it should take A's settings, and only 1.5 s otherwise so
    // that the fallback comes quickly.
    auto b = peers.Make("peer_b", peers.net.B(), c.b_key, c.takes ? 10000 : 1500);
    b->Start();
    if (c.takes) {
      // B answers on A's HTTP port only if it took A's settings; separate namespaces let both use
      // the port.
      ASSERT_TRUE(b->WaitForPing(http)) << b->Stdout() << b->AllLogs();
      const std::string logs = b->AllLogs();
      EXPECT_NE(logs.find("]: isSlave = True\r\n"), std::string::npos) << logs;
      EXPECT_NE(logs.find(std::string("Settings received from ") + TNetnsPair::kAddressA),
                std::string::npos);
      EXPECT_FALSE(fs::exists(b->Dir() / "Korvane.conf")) << "a peer's settings are not stored";
      EXPECT_NE(a->AllLogs().find(std::string("Settings sent to ") + TNetnsPair::kAddressB),
                std::string::npos);
    } else {
      // 8080 is the port the fallback defaults give, also checked in the written file below.
      ASSERT_TRUE(b->WaitForPing(8080)) << b->Stdout() << b->AllLogs();
      const std::string logs = b->AllLogs();
      EXPECT_NE(logs.find("]: Default settings initiated.\r\n"), std::string::npos) << logs;
      EXPECT_NE(logs.find("]: isSlave = False\r\n"), std::string::npos);
      EXPECT_EQ(logs.find("Settings received"), std::string::npos);
      EXPECT_NE(ReadText(b->Dir() / "Korvane.conf").find("\"http_port\": 8080"), std::string::npos);
      if (c.b_key.empty()) {
        EXPECT_NE(logs.find("No KORVANE_UDP_KEY: settings are not asked from peers"),
                  std::string::npos);
      }
      // Under a different key, A's reply fails to decrypt at B and is logged as a UDPRead
      // exception.
      if (c.b_key == kOtherKey) {
        EXPECT_NE(logs.find("TKorvaneMain.UDPRead exception: ["), std::string::npos);
      }
      // Only when B has a key does it ask, so only then is a keyless A's refusal expected.
      if (c.a_key.empty() && !c.b_key.empty()) {
        EXPECT_TRUE(WaitForLog(*a, "not answered: no KORVANE_UDP_KEY"));
      }
    }
  }
}

TEST(UdpPeers, DefaultsTakenForWantOfAPeerAreNotHandedOut) {
  TPeers peers;
  // A has neither a file nor a peer, so after 300 ms it falls back to defaults, which it must then
  // refuse to share with B.
  auto a = peers.Make("peer_a", peers.net.A(), kKey, 300);
  a->Start();
  ASSERT_TRUE(a->WaitForPing(8080)) << a->Stdout();
  ASSERT_NE(a->AllLogs().find("Default settings initiated."), std::string::npos);
  auto b = peers.Make("peer_b", peers.net.B(), kKey, 1500);
  b->Start();
  ASSERT_TRUE(b->WaitForPing(8080)) << b->Stdout();
  EXPECT_NE(b->AllLogs().find("]: Default settings initiated.\r\n"), std::string::npos)
      << b->AllLogs();
  EXPECT_TRUE(WaitForLog(*a, "not answered: own settings not established"));
}

// Replies a waiting start must refuse whole: no driver, an unknown driver, and one that fails
// half-way (its settings read, its OFD list not). Each leaves a mark that SetDefaults keeps, so a
// reply applied even in part would show in the file the fallback writes.
TEST(UdpPeers, ARefusedOrHalfReadReplyLeavesNothingBehind) {
  TNetnsPair net;
  const std::uint16_t udp = FreePort();
  TKorvaneProcess b("peer_wait");
  b.SetNetns(net.A());
  b.SetEnv("KORVANE_UDP_BROADCAST", TNetnsPair::kBroadcast);
  b.SetEnv("KORVANE_UDP_PORT", std::to_string(udp));
  b.SetEnv("KORVANE_PEER_WAIT_MS", "3000");
  b.SetEnv("KORVANE_UDP_KEY", kKey);
  b.Start();
  // The peer shares A's namespace, so its loopback sends reach the waiting instance.
  const TUdpPeer peer(net.A());
  // "half" and upload method 2 mark the reply; either one in the fallback file would show that
  // part of it was applied.
  auto reply = [](const std::string& driver, const std::string& ofd_list) {
    return R"({"Settings":{"http_port":5555,"db_driver":")" + driver +
           R"(","graylog_stream_name":"half","offline_queue_upload_method":2},"ofdList":)" +
           ofd_list + "}";
  };
  const std::string replies[] = {reply("", "[]"), reply("Oracle", "[]"),
                                 reply("SQLite", R"("not a list")")};
  // Each mark is the log line its reply at the same index must produce.
  const std::string marks[] = {"dropped: db_driver is empty or unknown",
                               "dropped: db_driver is empty or unknown",
                               "TKorvaneMain.UDPRead exception: ["};
  for (std::size_t i = 0; i < std::size(replies); ++i) {
    // Sent until the waiting start has read it: it may not have its socket yet.
    const std::size_t seen = CountOf(b.AllLogs(), marks[i]);
    bool logged = false;
    // Up to 100 sends at 20 ms each fit inside the 3000 ms wait, covering the time before the
    // instance opens its socket.
    for (int tries = 0; tries < 100 && !logged; ++tries) {
      peer.Send(udp, Packet(2, EncryptStr(kKey, replies[i])));
      logged = WaitForLog(b, marks[i], seen + 1, std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(logged) << replies[i] << b.AllLogs();
  }
  // With every reply refused, the wait runs out and the instance comes up on the default port.
  ASSERT_TRUE(b.WaitForPing(8080)) << b.Stdout() << b.AllLogs();
  const std::string logs = b.AllLogs();
  EXPECT_NE(logs.find("]: Default settings initiated.\r\n"), std::string::npos) << logs;
  const std::string conf = ReadText(b.Dir() / "Korvane.conf");
  EXPECT_EQ(conf.find("half"), std::string::npos) << conf;
  // 0 here, where the reply carried 2, shows that no refused reply reached the settings.
  EXPECT_NE(conf.find("\"offline_queue_upload_method\": 0"), std::string::npos) << conf;
}

}  // namespace
}  // namespace korvane::e2e
