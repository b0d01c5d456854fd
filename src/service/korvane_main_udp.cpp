// The service's side of the peer exchange: the steps of the start and the stop that open and
// close it, and what it asks of the service (the busy list, the settings).
#include "foundation/main_thread.h"
#include "foundation/utils.h"
#include "service/korvane_main.h"

namespace korvane {

PeerExchangeCallbacks TKorvaneMain::PeerCallbacks() {
  PeerExchangeCallbacks c;
  c.log = [this](const std::string& data, std::initializer_list<TFormatArg> params, TLogType type) {
    WriteLog(data, params, type);
  };
  c.peer_took = [this](std::uint32_t ofd_id, const std::string& guid, const std::string& address) {
    FKKMList_Add(ofd_id, guid, address);  // a peer's entry: no notice
    // The peer is about to take the lease: a lease kept here goes now, not when idle.
    if (FKeptLeases.Want(ofd_id)) WakeLeaseKeeper();
  };
  c.peer_freed = [this](std::uint32_t ofd_id, const std::string& guid, const std::string& address) {
    RemovePeerBusyEntries(ofd_id, guid, address);
  };
  c.own_busy = [this] { return CollectOwnBusyKKMs(); };
  c.settings_to_hand = [this] { return TMasterHostResponse{FSettings, *ofdList.Snapshot()}; };
  c.take_settings = [this](TMasterHostResponse&& reply) {
    FSettings = std::move(reply.Settings);
    ofdList.Replace(std::move(reply.ofdList));
    isMasterDataReceived = true;
  };
  return c;
}

void TKorvaneMain::PrepareUDP() {
  peer_exchange_.Open(PeerExchangeOptions::FromEnvironment());
}

void TKorvaneMain::FreeUDP() {
  peer_exchange_.Close();
}

void TKorvaneMain::DoNotifyAboutKKMStatus(std::uint32_t ofd_id, std::uint8_t status) {
  peer_exchange_.NotifyStatus(ofd_id, status);
}

void TKorvaneMain::DoRequestDataFromMasterHost() {
  peer_exchange_.RequestSettings();
}

void TKorvaneMain::UDPRead(std::string_view data, const std::string& peer_ip,
                           std::uint16_t peer_port) {
  peer_exchange_.Read(data, peer_ip, peer_port);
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
