#include "service/peers/peer_exchange.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "foundation/core/env_settings.h"
#include "foundation/core/json_mapper.h"
#include "foundation/core/main_thread.h"
#include "foundation/core/string_cipher.h"
#include "foundation/core/utils.h"
#include "foundation/db/db_helpers.h"

namespace korvane {

namespace {

bool IsKnownDriver(const std::string& name) {
  if (name.empty()) return false;
  try {
    return StrToDBDriverID(name) != diUnknown;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool IsOwnGuid(std::string_view guid) {
  return EqualsIgnoreCase(guid, NodeIdentity().FGUID);
}

PeerExchangeOptions PeerExchangeOptions::FromEnvironment() {
  PeerExchangeOptions o;
  o.port = static_cast<std::uint16_t>(EnvSettingInt("KORVANE_UDP_PORT", 1, 65535));
  o.broadcast = EnvSetting("KORVANE_UDP_BROADCAST");
  o.key = EnvSetting("KORVANE_UDP_KEY");
  return o;
}

void PeerExchange::Open(const PeerExchangeOptions& options) {
  broadcast_ = options.broadcast;
  if (in_addr probe{}; ::inet_pton(AF_INET, broadcast_.c_str(), &probe) != 1) {
    Log("KORVANE_UDP_BROADCAST is not an IPv4 address: 255.255.255.255 is used", {}, ltError);
    broadcast_ = "255.255.255.255";
  }
  // The key is never logged, not even in part.
  // A key that fails its check would fail on every packet.
  key_ = options.key;
  if (const std::string problem = key_.empty() ? "" : KeyTextProblem(key_); !problem.empty()) {
    Log("KORVANE_UDP_KEY " + problem + ": settings are neither handed to peers nor taken from them",
        {}, ltError);
    key_.clear();
  }
  auto udp = std::make_unique<TUdpSocket>();
  try {
    udp->Open(options.port);
  } catch (const std::exception& e) {
    Log("UDP binding (%s:%d) exception: [%s] %s",
        {"0.0.0.0", options.port, GetExceptionClassName(e), e.what()}, ltError);
    open_problem_ = Format("UDP port %d cannot be bound (%s)", {options.port, e.what()});
    return;
  }
  open_problem_.clear();
  socket_ = std::move(udp);
  // One datagram at a time, handled on the main thread: a flood waits in the kernel's buffer
  // (which drops what does not fit), never in this process.
  socket_->StartReading([this](std::string_view data, const std::string& ip, std::uint16_t from) {
    if (IsOwnPacket(data)) return;
    SyncInMainThread([&] { Read(data, ip, from); });
  });
}

void PeerExchange::Close() {
  if (!socket_) return;
  socket_->Close();
  socket_.reset();
}

// Every broadcast of this instance comes back to it, two per request, and every command ignores
// a packet of its own sender whatever else it holds: those are told apart on the reading thread
// and take no main-thread step. Anything else, readable or not, goes to Read as it came.
bool PeerExchange::IsOwnPacket(std::string_view data) const {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(data, ec);
  if (ec || !v.is_object()) return false;
  const boost::json::value* sender = v.as_object().if_contains("guid_sender");
  return sender && sender->is_string() && IsOwnGuid(sender->as_string());
}

void PeerExchange::SendPacket(TUDPCommandType command, std::string body, const std::string& ip,
                              std::uint16_t port) const {
  if (!socket_) throw std::runtime_error("the UDP socket is not open");
  const TUDPPacket packet{command, NodeIdentity().FGUID, std::string(kAllHostsGuid),
                          std::move(body)};
  socket_->SendTo(ip, port, ToJson(packet));
}

void PeerExchange::NotifyStatus(std::uint32_t ofd_id, std::uint8_t status) {
  if (!socket_) return;  // the failed binding has been logged
  try {
    SendPacket(ctNotifyPacket, ToJson(TKKMStatusRecord{ofd_id, status}), broadcast_,
               socket_->Port());
  } catch (const std::exception& e) {
    Log("TKorvaneMain.DoNotifyAboutKKMStatus exception: [%s] %s",
        {GetExceptionClassName(e), e.what()}, ltError);
  }
}

void PeerExchange::RequestSettings() {
  try {
    SendPacket(ctMasterRequest, {}, broadcast_, socket_ ? socket_->Port() : 0);
  } catch (const std::exception& e) {
    Log("TKorvaneMain.DoRequestDataFromMasterHost exception: [%s] %s",
        {GetExceptionClassName(e), e.what()}, ltError);
  }
}

void PeerExchange::SendSettings(const std::string& peer_ip, std::uint16_t peer_port) {
  try {
    const TMasterHostResponse reply = callbacks_.settings_to_hand();
    SendPacket(ctMasterResponse, EncryptStr(key_, ToJson(reply)), peer_ip, peer_port);
    Log("Settings sent to %s:%d", {peer_ip, peer_port}, ltGeneral);
  } catch (const std::exception& e) {
    Log("TKorvaneMain.DoSendMasterHostResponse exception: [%s] %s",
        {GetExceptionClassName(e), e.what()}, ltError);
  }
}

void PeerExchange::SetWaitingForSettings(bool waiting) {
  SyncInMainThread([&] {
    AssertMainThread();
    waiting_for_settings_ = waiting;
  });
}

void PeerExchange::SetSettingsEstablished(bool established) {
  SyncInMainThread([&] {
    AssertMainThread();
    settings_established_ = established;
  });
}

void PeerExchange::Read(std::string_view data, const std::string& peer_ip,
                        std::uint16_t peer_port) {
  AssertMainThread();
  try {
    const auto packet = FromJson<TUDPPacket>(data);
    switch (packet.command_type) {
      case ctNotifyPacket:
        HandleStatus(packet, peer_ip);
        break;
      case ctMasterRequest:
        if (IsOwnGuid(packet.guid_sender)) break;
        // The answer carries the database password: only under a key, and only settings that
        // are this network's (not the defaults of an instance still waiting for its own).
        if (key_.empty() || !settings_established_) {
          Log("Settings request from %s:%d not answered: %s",
              {peer_ip, peer_port,
               key_.empty() ? "no KORVANE_UDP_KEY" : "own settings not established"},
              ltInfo);
          break;
        }
        SendSettings(peer_ip, peer_port);
        break;
      case ctMasterResponse:
        if (!IsOwnGuid(packet.guid_sender)) TakeSettings(packet, peer_ip);
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    Log("TKorvaneMain.UDPRead exception: [%s] %s (from %s:%d)",
        {GetExceptionClassName(e), e.what(), peer_ip, peer_port}, ltError);
  }
}

void PeerExchange::TakeSettings(const TUDPPacket& packet, const std::string& peer_ip) {
  AssertMainThread();
  if (key_.empty()) {
    Log("Settings reply from %s dropped: no KORVANE_UDP_KEY", {peer_ip}, ltGeneral);
    return;
  }
  // A running instance keeps its settings: swapping them under its threads would mix two
  // configurations.
  if (!waiting_for_settings_) {
    Log("Settings reply from %s dropped: this instance is not waiting for one", {peer_ip},
        ltGeneral);
    return;
  }
  // Everything is read and checked before anything is applied. The cipher carries no check of
  // its own: under another key it gives bytes that are no JSON.
  std::string text;
  try {
    text = DecryptStr(key_, packet.body);
  } catch (const std::exception&) {
    text.clear();
  }
  if (!TryParseJson(text)) throw std::runtime_error("a packet that does not decrypt under our key");
  auto reply = FromJson<TMasterHostResponse>(text);
  if (!IsKnownDriver(reply.Settings.db_driver)) {
    Log("Settings reply from %s dropped: db_driver is empty or unknown", {peer_ip}, ltError);
    return;
  }
  callbacks_.take_settings(std::move(reply));
  Log("Settings received from %s", {peer_ip}, ltGeneral);
}

void PeerExchange::HandleStatus(const TUDPPacket& packet, const std::string& address) {
  if (!EqualsIgnoreCase(packet.guid_receiver, kAllHostsGuid) || IsOwnGuid(packet.guid_sender))
    return;
  if (packet.guid_sender.empty()) throw std::invalid_argument("status packet without guid_sender");
  const auto status = FromJson<TKKMStatusRecord>(packet.body);
  switch (status.status) {
    case kKKMFree:
      callbacks_.peer_freed(status.ofd_id, packet.guid_sender, address);
      break;
    case kKKMBusy:
      callbacks_.peer_took(status.ofd_id, packet.guid_sender, address);
      break;
    case kKKMStatusRequest:
      if (status.ofd_id != 0) break;
      if (callbacks_.peer_started) callbacks_.peer_started(packet.guid_sender, address);
      for (const std::uint32_t id : callbacks_.own_busy()) NotifyStatus(id, kKKMBusy);
      break;
    default:
      break;
  }
}

}  // namespace korvane
