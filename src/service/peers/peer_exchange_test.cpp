// The peer exchange on its own: what each datagram asks of the service, the settings hand-over
// under a key, and the own broadcasts that never reach the main thread.
#include "service/peers/peer_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "foundation/core/json_mapper.h"
#include "foundation/core/main_thread.h"
#include "foundation/core/string_cipher.h"
#include "foundation/core/utils.h"
#include "http_client.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// 128 hexadecimal digits that spell the Base64 text of a 46-character password.
const std::string kKey =
    "53323979646d46755a5342775a5756794947563459326868626d646c4948526c63335167613256354c434130"
    "4e69426a6147467959574e305a584a7a49513d3d";

// Another network's key, as valid as the first.
const std::string kOtherKey =
    "595735766447686c636942725a586b67623259676447686c4947356c64486476636d73734944513249474e6f"
    "59584a685933526c636e4d67624739755a773d3d";

// The string form of kAllHostsGuid, the receiver id that stands for all hosts; Notice uses it by
// default.
const std::string kAllHosts(kAllHostsGuid);

// A status packet as a peer writes it.
std::string Notice(const std::string& sender, int ofd_id, int status,
                   const std::string& receiver = kAllHosts) {
  // The body is itself JSON text, escaped inside the outer string field: Notice("PEERGUID", 7, 1)
  // carries body {"ofd_id":7,"status":1} with command_type 0, a notify packet.
  return R"({"command_type":0,"guid_sender":")" + sender + R"(","guid_receiver":")" + receiver +
         R"(","body":"{\"ofd_id\":)" + std::to_string(ofd_id) + R"(,\"status\":)" +
         std::to_string(status) + R"(}"})";
}

class PeerExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test thread becomes the main thread, so Read and the main-thread setters run directly
    // here; InitNodeIdentity supplies NodeIdentity().FGUID, which the own-sender cases send.
    SetMainThread();
    InitNodeIdentity();
    exchange_ = std::make_unique<PeerExchange>(Callbacks());
  }
  void TearDown() override {
    // Destroying the exchange closes its socket first; the drain then runs whatever was queued for
    // the main thread before the next test starts.
    exchange_.reset();
    DrainMainThreadQueue();
  }

  PeerExchangeCallbacks Callbacks() {
    PeerExchangeCallbacks c;
    c.log = [this](const std::string& data, std::initializer_list<TFormatArg> params, TLogType) {
      // Lines are formatted only when they have parameters, so Logged searches the final text,
      // peer address included.
      log_.push_back(params.size() ? Format(data, params) : data);
    };
    c.peer_took = [this](std::uint32_t id, const std::string& guid, const std::string& address) {
      calls_.push_back("took " + std::to_string(id) + " " + guid + " " + address);
    };
    c.peer_freed = [this](std::uint32_t id, const std::string& guid, const std::string& address) {
      calls_.push_back("freed " + std::to_string(id) + " " + guid + " " + address);
    };
    c.peer_started = [this](const std::string& guid, const std::string& address) {
      calls_.push_back("started " + guid + " " + address);
    };
    c.own_busy = [this] {
      calls_.push_back("own_busy");
      // No register is held, so a status request shows only that the service was asked.
      return std::vector<std::uint32_t>{};
    };
    c.settings_to_hand = [this] {
      calls_.push_back("settings_to_hand");
      TMasterHostResponse r;
      r.Settings.db_driver = "PG";
      r.Settings.db_name = "shop";
      // A known password lets the hand-over test check that the sent body never holds it in clear.
      r.Settings.db_password = "secret";
      return r;
    };
    c.take_settings = [this](TMasterHostResponse&& reply) {
      calls_.push_back("take_settings " + reply.Settings.db_driver + " " + reply.Settings.db_name);
    };
    return c;
  }

  void Open(const std::string& key, const std::string& broadcast = "127.255.255.255") {
    // Each Open takes a fresh free port; the braces fill port, broadcast and key in
    // PeerExchangeOptions' field order.
    port_ = fakes::FreePort(SOCK_DGRAM);
    exchange_->Open({port_, broadcast, key});
  }

  // Substring match, since the log lines carry text around the part a case checks, such as the "]
  // " before a refusal.
  bool Logged(const std::string& part) const {
    for (const auto& line : log_)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  std::string Joined() const {
    std::string all;
    for (const auto& c : calls_) all += (all.empty() ? "" : "|") + c;
    return all;
  }

  std::unique_ptr<PeerExchange> exchange_;
  std::uint16_t port_ = 0;
  std::vector<std::string> log_, calls_;
};

TEST_F(PeerExchangeTest, EachStatusPacketAsksTheServiceForItsOwnStep) {
  // The own GUID in lower case shows that a sender is recognised as this instance whatever its
  // ASCII case.
  std::string own = NodeIdentity().FGUID;
  for (auto& ch : own) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct TCase {
    std::string name, datagram, calls, logged;
  };
  // Status 255 asks for held registers only with ofd_id 0, so ofd_id 5 is ignored; status 7,
  // command 9 and a receiver that is neither this instance nor all hosts are dropped without a log
  // line; the lower-case all-hosts id is still accepted.
  const TCase cases[] = {
      {"busy", Notice("PEERGUID", 7, 1), "took 7 PEERGUID 10.0.0.9", ""},
      {"free", Notice("PEERGUID", 7, 0), "freed 7 PEERGUID 10.0.0.9", ""},
      {"status request", Notice("PEERGUID", 0, 255), "started PEERGUID 10.0.0.9|own_busy", ""},
      {"status request for one register", Notice("PEERGUID", 5, 255), "", ""},
      {"unknown status", Notice("PEERGUID", 7, 7), "", ""},
      {"own sender, case ignored", Notice(own, 7, 1), "", ""},
      {"another receiver", Notice("PEERGUID", 7, 1, "0123"), "", ""},
      {"receiver case ignored", Notice("PEERGUID", 7, 0, "4c06ba61a05841b5b81ed5cedd96e35b"),
       "freed 7 PEERGUID 10.0.0.9", ""},
      {"unknown command",
       R"({"command_type":9,"guid_sender":"PEERGUID","guid_receiver":")" + kAllHosts +
           R"(","body":""})",
       "", ""},
      {"no sender", Notice("", 7, 1), "",
       "] status packet without guid_sender (from 10.0.0.9:5000)"},
      {"not JSON", "hello", "", "TKorvaneMain.UDPRead exception: ["},
  };
  // Both lists are cleared per case; an empty expected log means nothing at all may be logged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    log_.clear();
    exchange_->Read(c.datagram, "10.0.0.9", 5000);
    EXPECT_EQ(Joined(), c.calls);
    if (c.logged.empty())
      EXPECT_TRUE(log_.empty()) << log_.front();
    else
      EXPECT_TRUE(Logged(c.logged)) << (log_.empty() ? "" : log_.front());
  }
}

TEST_F(PeerExchangeTest, SettingsGoOnlyUnderAKeyAndOnlyOnceEstablished) {
  // Command 1 is the settings request; its body is empty.
  const std::string request = R"({"command_type":1,"guid_sender":"PEERGUID","guid_receiver":")" +
                              kAllHosts + R"(","body":""})";
  // The asking peer, on a socket of its own.
  TUdpSocket asker;
  const std::uint16_t asker_port = fakes::FreePort(SOCK_DGRAM);
  asker.Open(asker_port);
  std::promise<std::string> got;
  asker.StartReading([&got](std::string_view data, const std::string&, std::uint16_t) {
    got.set_value(std::string(data));
  });

  // Without a key the request is refused even though the settings are established.
  Open("");
  exchange_->SetSettingsEstablished(true);
  exchange_->Read(request, "127.0.0.1", asker_port);
  EXPECT_TRUE(Logged("Settings request from 127.0.0.1:" + std::to_string(asker_port) +
                     " not answered: no KORVANE_UDP_KEY"));
  // Closing before the next Open releases the first port; Open then takes a new one.
  exchange_->Close();

  Open(kKey);
  // With a key but no established settings the request is refused before settings_to_hand is
  // called, so no calls are recorded.
  exchange_->SetSettingsEstablished(false);
  exchange_->Read(request, "127.0.0.1", asker_port);
  EXPECT_TRUE(Logged("not answered: own settings not established"));
  EXPECT_EQ(Joined(), "");

  exchange_->SetSettingsEstablished(true);
  exchange_->Read(request, "127.0.0.1", asker_port);
  EXPECT_EQ(Joined(), "settings_to_hand");
  EXPECT_TRUE(Logged("Settings sent to 127.0.0.1:" + std::to_string(asker_port)));
  // The answer arrives on the asker's reading thread; the wait is bounded to 10 seconds.
  auto reply = got.get_future();
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  const auto packet = FromJson<TUDPPacket>(reply.get());
  EXPECT_EQ(packet.command_type, ctMasterResponse);
  EXPECT_EQ(packet.guid_sender, NodeIdentity().FGUID);
  // The body is encrypted under the key, so the password text does not appear in it.
  EXPECT_EQ(packet.body.find("secret"), std::string::npos);  // never in clear
  // Decrypting with the same key gives back the JSON of the handed settings.
  const auto settings = FromJson<TMasterHostResponse>(DecryptStr(kKey, packet.body));
  EXPECT_EQ(settings.Settings.db_name, "shop");
  EXPECT_EQ(settings.Settings.db_password, "secret");
  asker.Close();
}

TEST_F(PeerExchangeTest, APeersSettingsAreTakenOnlyWhileWaitingAndOnlyWhenSound) {
  // Builds a settings reply as a peer sends it: command 2, the settings JSON encrypted under the
  // given key, sender PEERGUID unless another is given.
  const auto reply = [](const std::string& key, const std::string& driver,
                        const std::string& sender = "PEERGUID") {
    TMasterHostResponse r;
    r.Settings.db_driver = driver;
    r.Settings.db_name = "shop";
    TUDPPacket p{ctMasterResponse, sender, kAllHosts, EncryptStr(key, ToJson(r))};
    return ToJson(p);
  };
  struct TCase {
    std::string name, key;
    bool waiting;
    std::string datagram, calls, logged;
  };
  // "unknown driver" decrypts under the right key and is refused on its content; "another key"
  // fails to decrypt; an own-sender reply is dropped silently; the body "!!" fails to be read at
  // all and is logged as an exception.
  const TCase cases[] = {
      {"taken", kKey, true, reply(kKey, "PG"), "take_settings PG shop",
       "Settings received from 10.0.0.9"},
      {"not waiting", kKey, false, reply(kKey, "PG"), "",
       "Settings reply from 10.0.0.9 dropped: this instance is not waiting for one"},
      {"no key", "", true, reply(kKey, "PG"), "",
       "Settings reply from 10.0.0.9 dropped: no KORVANE_UDP_KEY"},
      {"unknown driver", kKey, true, reply(kKey, "Oracle"), "",
       "Settings reply from 10.0.0.9 dropped: db_driver is empty or unknown"},
      {"own sender", kKey, true, reply(kKey, "PG", NodeIdentity().FGUID), "", ""},
      {"another key", kKey, true, reply(kOtherKey, "PG"), "",
       "] a packet that does not decrypt under our key (from 10.0.0.9:5000)"},
      {"not under the key", kKey, true,
       "{\"command_type\":2,\"guid_sender\":\"PEERGUID\","
       "\"guid_receiver\":\"\",\"body\":\"!!\"}",
       "", "TKorvaneMain.UDPRead exception: ["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    log_.clear();
    // Each case opens under its own key and sets waiting before its datagram, and closes at the
    // end so the next case starts afresh.
    Open(c.key);
    exchange_->SetWaitingForSettings(c.waiting);
    exchange_->Read(c.datagram, "10.0.0.9", 5000);
    EXPECT_EQ(Joined(), c.calls);
    if (c.logged.empty())
      EXPECT_TRUE(log_.empty());
    else
      EXPECT_TRUE(Logged(c.logged)) << (log_.empty() ? "" : log_.front());
    exchange_->Close();
  }
}

TEST_F(PeerExchangeTest, ABadBroadcastOrKeyIsRefusedAndTheKeyNeverLogged) {
  // Two digits short of the 128 a key needs.
  const std::string short_key = kKey.substr(0, 126);
  // A bad broadcast address does not stop the socket from opening; the all-ones address is used
  // instead.
  Open(short_key, "not-an-address");
  EXPECT_TRUE(exchange_->IsOpen());
  EXPECT_FALSE(exchange_->HasKey());
  EXPECT_TRUE(Logged("KORVANE_UDP_BROADCAST is not an IPv4 address: 255.255.255.255 is used"));
  EXPECT_TRUE(
      Logged("KORVANE_UDP_KEY is 126 characters long, not 128 hexadecimal digits: settings are "
             "neither handed to peers nor taken from them"));
  // No log line may hold even the key's first 16 characters.
  for (const auto& line : log_) EXPECT_EQ(line.find(short_key.substr(0, 16)), std::string::npos);
}

// Own broadcasts come back to the socket; they are dropped on the reading thread, so even one the
// main thread could not read leaves no trace, while a peer's datagram behind it is handled there.
TEST_F(PeerExchangeTest, OwnDatagramsNeverReachTheMainThread) {
  Open("");
  TUdpSocket peer;
  peer.Open(fakes::FreePort(SOCK_DGRAM));
  // A datagram from this instance's own GUID whose command_type is not a number, so the main
  // thread could not read it.
  peer.SendTo("127.0.0.1", port_,
              R"({"command_type":"none","guid_sender":")" + NodeIdentity().FGUID + R"("})");
  peer.SendTo("127.0.0.1", port_, Notice("PEERGUID", 7, 1));
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Serves the main-thread queue until the peer's notice produces a call, or for at most 10
  // seconds.
  RunMainThreadUntil([&] { return !calls_.empty() || std::chrono::steady_clock::now() > until; },
                     1ms);
  EXPECT_EQ(Joined(), "took 7 PEERGUID 127.0.0.1");
  // An empty log shows the own datagram was dropped on the reading thread, without even a failed
  // read.
  EXPECT_TRUE(log_.empty()) << log_.front();
  peer.Close();
}

}  // namespace
}  // namespace korvane
