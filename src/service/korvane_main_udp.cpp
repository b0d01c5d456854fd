// The service's side of the UDP exchange between instances: busy notices, the settings request
// of a start without a settings file, and the encrypted answer to it.
#include <arpa/inet.h>

#include "foundation/db_helpers.h"
#include "foundation/env_settings.h"
#include "foundation/json_mapper.h"
#include "foundation/main_thread.h"
#include "foundation/result_codes.h"
#include "foundation/string_cipher.h"
#include "foundation/utils.h"
#include "service/korvane_main.h"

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

void TKorvaneMain::PrepareUDP() {
  const auto port = static_cast<std::uint16_t>(EnvSettingInt("KORVANE_UDP_PORT", 1, 65535));
  udp_broadcast_ = EnvSetting("KORVANE_UDP_BROADCAST");
  if (in_addr probe{}; ::inet_pton(AF_INET, udp_broadcast_.c_str(), &probe) != 1) {
    WriteLogE("KORVANE_UDP_BROADCAST is not an IPv4 address: 255.255.255.255 is used");
    udp_broadcast_ = "255.255.255.255";
  }
  // The key is never logged, not even in part.
  // A key that fails its check would fail on every packet.
  udp_key_ = EnvSetting("KORVANE_UDP_KEY");
  if (const std::string problem = udp_key_.empty() ? "" : KeyTextProblem(udp_key_);
      !problem.empty()) {
    WriteLogE("KORVANE_UDP_KEY " + problem +
              ": settings are neither handed to peers nor taken from them");
    udp_key_.clear();
  }
  auto udp = std::make_unique<TUdpSocket>();
  try {
    udp->Open(port);
  } catch (const std::exception& e) {
    WriteLogE("UDP binding (%s:%d) exception: [%s] %s",
              {"0.0.0.0", port, GetExceptionClassName(e), e.what()});
    return;
  }
  FUDP = std::move(udp);
  // One datagram at a time, handled on the main thread: a flood waits in the kernel's buffer
  // (which drops what does not fit), never in this process.
  FUDP->StartReading([this](std::string_view data, const std::string& ip, std::uint16_t from) {
    if (IsOwnPacket(data)) return;
    SyncInMainThread([&] { UDPRead(data, ip, from); });
  });
}

void TKorvaneMain::FreeUDP() {
  if (!FUDP) return;
  FUDP->Close();
  FUDP.reset();
}

bool TKorvaneMain::IsOwnGuid(std::string_view guid) const {
  return EqualsIgnoreCase(guid, NodeIdentity().FGUID);
}

// Every broadcast of this instance comes back to it, two per request, and every command ignores
// a packet of its own sender whatever else it holds: those are told apart on the reading thread
// and take no main-thread step. Anything else, readable or not, goes to UDPRead as it came.
bool TKorvaneMain::IsOwnPacket(std::string_view data) const {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(data, ec);
  if (ec || !v.is_object()) return false;
  const boost::json::value* sender = v.as_object().if_contains("guid_sender");
  return sender && sender->is_string() && IsOwnGuid(sender->as_string());
}

void TKorvaneMain::SendPacket(TUDPCommandType command, std::string body, const std::string& ip,
                              std::uint16_t port) const {
  if (!FUDP) throw std::runtime_error("the UDP socket is not open");
  const TUDPPacket packet{command, NodeIdentity().FGUID, std::string(kAllHostsGuid),
                          std::move(body)};
  FUDP->SendTo(ip, port, ToJson(packet));
}

void TKorvaneMain::DoNotifyAboutKKMStatus(std::uint32_t ofd_id, std::uint8_t status) {
  if (!FUDP) return;  // the failed binding has been logged
  try {
    SendPacket(ctNotifyPacket, ToJson(TKKMStatusRecord{ofd_id, status}), udp_broadcast_,
               FUDP->Port());
  } catch (const std::exception& e) {
    WriteLogE("TKorvaneMain.DoNotifyAboutKKMStatus exception: [%s] %s",
              {GetExceptionClassName(e), e.what()});
  }
}

void TKorvaneMain::DoRequestDataFromMasterHost() {
  try {
    SendPacket(ctMasterRequest, {}, udp_broadcast_, FUDP ? FUDP->Port() : 0);
  } catch (const std::exception& e) {
    WriteLogE("TKorvaneMain.DoRequestDataFromMasterHost exception: [%s] %s",
              {GetExceptionClassName(e), e.what()});
  }
}

void TKorvaneMain::DoSendMasterHostResponse(const std::string& peer_ip, std::uint16_t peer_port) {
  try {
    const TMasterHostResponse reply{FSettings, *ofdList.Snapshot()};
    SendPacket(ctMasterResponse, EncryptStr(udp_key_, ToJson(reply)), peer_ip, peer_port);
    WriteLogG("Settings sent to %s:%d", {peer_ip, peer_port});
  } catch (const std::exception& e) {
    WriteLogE("TKorvaneMain.DoSendMasterHostResponse exception: [%s] %s",
              {GetExceptionClassName(e), e.what()});
  }
}

void TKorvaneMain::UDPRead(std::string_view data, const std::string& peer_ip,
                           std::uint16_t peer_port) {
  try {
    const auto packet = FromJson<TUDPPacket>(data);
    switch (packet.command_type) {
      case ctNotifyPacket:
        CheckBusyList(packet, peer_ip);
        break;
      case ctMasterRequest:
        if (IsOwnGuid(packet.guid_sender)) break;
        // The answer carries the database password: only under a key, and only settings that
        // are this network's (not the defaults of an instance still waiting for its own).
        if (udp_key_.empty() || !settings_established_) {
          WriteLog("Settings request from %s:%d not answered: %s",
                   {peer_ip, peer_port,
                    udp_key_.empty() ? "no KORVANE_UDP_KEY" : "own settings not established"},
                   ltInfo);
          break;
        }
        DoSendMasterHostResponse(peer_ip, peer_port);
        break;
      case ctMasterResponse:
        if (!IsOwnGuid(packet.guid_sender)) ApplyMasterHostResponse(packet, peer_ip);
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    WriteLogE("TKorvaneMain.UDPRead exception: [%s] %s (from %s:%d)",
              {GetExceptionClassName(e), e.what(), peer_ip, peer_port});
  }
}

void TKorvaneMain::ApplyMasterHostResponse(const TUDPPacket& packet, const std::string& peer_ip) {
  if (udp_key_.empty()) {
    WriteLogG("Settings reply from %s dropped: no KORVANE_UDP_KEY", {peer_ip});
    return;
  }
  // A running instance keeps its settings: swapping them under its threads would mix two
  // configurations.
  if (!waiting_for_master_) {
    WriteLogG("Settings reply from %s dropped: this instance is not waiting for one", {peer_ip});
    return;
  }
  // Everything is read and checked before anything is applied.
  auto reply = FromJson<TMasterHostResponse>(DecryptStr(udp_key_, packet.body));
  if (!IsKnownDriver(reply.Settings.db_driver)) {
    WriteLogE("Settings reply from %s dropped: db_driver is empty or unknown", {peer_ip});
    return;
  }
  FSettings = std::move(reply.Settings);
  ofdList.Replace(std::move(reply.ofdList));
  isMasterDataReceived = true;
  WriteLogG("Settings received from %s", {peer_ip});
}

void TKorvaneMain::CheckBusyList(const TUDPPacket& packet, const std::string& address) {
  if (!EqualsIgnoreCase(packet.guid_receiver, kAllHostsGuid) || IsOwnGuid(packet.guid_sender))
    return;
  if (packet.guid_sender.empty()) throw std::invalid_argument("status packet without guid_sender");
  const auto status = FromJson<TKKMStatusRecord>(packet.body);
  switch (status.status) {
    case kKKMFree:
      RemovePeerBusyEntries(status.ofd_id, packet.guid_sender, address);
      break;
    case kKKMBusy:
      FKKMList_Add(status.ofd_id, packet.guid_sender, address);  // a peer's entry: no notice
      // The peer is about to take the lease: a lease kept here goes now, not when idle.
      if (FKeptLeases.Want(status.ofd_id)) WakeLeaseKeeper();
      break;
    case kKKMStatusRequest:
      if (status.ofd_id != 0) break;
      for (const std::uint32_t id : CollectOwnBusyKKMs()) DoNotifyAboutKKMStatus(id, kKKMBusy);
      break;
    default:
      break;
  }
}

// A free notice speaks only for its sender's take: an entry of this instance, or of a third one,
// stays until its own holder gives it back (or the sweep drops it).
void TKorvaneMain::RemovePeerBusyEntries(std::uint32_t ofd_id, const std::string& guid,
                                         const std::string& address) {
  bool removed = false, held_here = false;
  SyncInMainThread([&] {
    for (std::size_t i = 0; i < FKKMBusyList.size();) {
      TKKMBusyRecord& e = FKKMBusyList[i];
      if (e.ofd_id != ofd_id || !EqualsIgnoreCase(e.handler_guid, guid)) {
        held_here = held_here || (e.ofd_id == ofd_id && IsOwnGuid(e.handler_guid));
        ++i;
        continue;
      }
      e = std::move(FKKMBusyList.back());
      FKKMBusyList.pop_back();
      removed = true;
    }
    if (removed) BusyListChanged();
  });
  if (held_here)
    WriteLogG("Free notice from %s for register %d ignored: this instance holds it",
              {address, ofd_id});
}

std::vector<std::uint32_t> TKorvaneMain::CollectOwnBusyKKMs() {
  std::vector<std::uint32_t> ids;
  SyncInMainThread([&] {
    for (const auto& e : FKKMBusyList)
      if (IsOwnGuid(e.handler_guid)) ids.push_back(e.ofd_id);
  });
  return ids;
}

}  // namespace korvane
