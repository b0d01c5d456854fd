// The peer exchange: the service's side of the UDP traffic between instances. It announces the
// registers this instance takes and gives back, passes on what peers announce, answers a peer's
// status request, hands the settings to an instance that starts without a settings file, and
// takes them from a peer while this instance is that one.
//
// Every datagram is handled on the main thread, one at a time: the reading thread tells this
// instance's own broadcasts apart and hands the rest over. What a datagram asks of the service
// goes through PeerExchangeCallbacks, which also run on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/format.h"
#include "foundation/core/logger.h"
#include "foundation/core/main_thread.h"
#include "service/peers/udp_packets.h"
#include "service/peers/udp_socket.h"

namespace korvane {

// The instance id of this process (ASCII case ignored).
bool IsOwnGuid(std::string_view guid);

struct PeerExchangeOptions {
  std::uint16_t port = 0;
  std::string broadcast;  // checked by Open: not an IPv4 address gives 255.255.255.255
  std::string key;        // the key text of the settings hand-over; empty: none

  // KORVANE_UDP_PORT, KORVANE_UDP_BROADCAST and KORVANE_UDP_KEY.
  static PeerExchangeOptions FromEnvironment();
};

struct PeerExchangeCallbacks {
  std::function<void(const std::string& data, std::initializer_list<TFormatArg> params,
                     TLogType type)>
      log;
  // A peer announced it took the register, or gave it back.
  std::function<void(std::uint32_t ofd_id, const std::string& guid, const std::string& address)>
      peer_took;
  std::function<void(std::uint32_t ofd_id, const std::string& guid, const std::string& address)>
      peer_freed;
  // A peer started (its status request): what its address held under an earlier id is free.
  std::function<void(const std::string& guid, const std::string& address)> peer_started;
  // The registers this instance holds now, announced to a peer that asks for them.
  std::function<std::vector<std::uint32_t>()> own_busy;
  // The settings and OFD directory handed to a peer that starts without its own.
  std::function<TMasterHostResponse()> settings_to_hand;
  // A peer's settings, read and checked, taken while this instance waits for them.
  std::function<void(TMasterHostResponse&& reply)> take_settings;
};

class PeerExchange {
 public:
  explicit PeerExchange(PeerExchangeCallbacks callbacks) : callbacks_(std::move(callbacks)) {}
  PeerExchange(const PeerExchange&) = delete;
  PeerExchange& operator=(const PeerExchange&) = delete;
  ~PeerExchange() { Close(); }

  // Checks the broadcast address and the key (each refusal logged, the key never), binds the
  // socket and starts reading. A failed binding is logged and leaves the exchange closed.
  void Open(const PeerExchangeOptions& options);
  // Stops the reading and closes the socket; nothing more is sent. A second call does nothing.
  void Close();
  bool IsOpen() const { return socket_ != nullptr; }
  // Why the last Open left the exchange closed (the port and the system's reason); empty after
  // one that opened it.
  const std::string& OpenProblem() const { return open_problem_; }
  bool HasKey() const { return !key_.empty(); }

  // Handles one received datagram. Main thread.
  void Read(std::string_view data, const std::string& peer_ip, std::uint16_t peer_port);

  // Broadcasts a status packet. Any thread; a failed send is logged and the caller goes on, and
  // with no socket (its failed binding has been logged) nothing is sent.
  void NotifyStatus(std::uint32_t ofd_id, std::uint8_t status);
  // Broadcasts the settings request of a start without a settings file; a failure is logged.
  void RequestSettings();

  // Any thread; each is a main-thread step, as the datagrams that read them are.
  // True only while the start waits for a peer's settings: a reply is applied then or never.
  void SetWaitingForSettings(bool waiting);
  // The settings came from the file or from a peer; only then are they handed to others.
  void SetSettingsEstablished(bool established);

 private:
  bool IsOwnPacket(std::string_view data) const;
  void SendPacket(TUDPCommandType command, std::string body, const std::string& ip,
                  std::uint16_t port) const;
  void HandleStatus(const TUDPPacket& packet, const std::string& address);
  void SendSettings(const std::string& peer_ip, std::uint16_t peer_port);
  void TakeSettings(const TUDPPacket& packet, const std::string& peer_ip) REQUIRES(kMainThread);
  void Log(const std::string& data, std::initializer_list<TFormatArg> params, TLogType type) const {
    if (callbacks_.log) callbacks_.log(data, params, type);
  }

  PeerExchangeCallbacks callbacks_;
  std::unique_ptr<TUdpSocket> socket_;
  std::string broadcast_;
  std::string key_;
  std::string open_problem_;
  // Read and changed only in main-thread steps.
  bool waiting_for_settings_ GUARDED_BY(kMainThread) = false;
  bool settings_established_ GUARDED_BY(kMainThread) = false;
};

}  // namespace korvane
