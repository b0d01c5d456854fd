// The service's side of the peer exchange: the steps of the start and the stop that open and
// close it, and what it asks of the service (the busy list, the settings).
#include "foundation/core/main_thread.h"
#include "foundation/core/utils.h"
#include "service/core/korvane_main.h"

namespace korvane {

// Each callback captures this, so the peer exchange must not call any of them after this
// TKorvaneMain is gone; the log callback passes the text, its format arguments and its type to
// WriteLog unchanged.
PeerExchangeCallbacks TKorvaneMain::PeerCallbacks() {
  PeerExchangeCallbacks c;
  c.log = [this](const std::string& data, std::initializer_list<TFormatArg> params, TLogType type) {
    WriteLog(data, params, type);
  };
  // Peer events about a register taken or freed are handed to exclusive_use_ together with the
  // register's ofd_id, the peer's guid and its address.
  c.peer_took = [this](std::uint32_t ofd_id, const std::string& guid, const std::string& address) {
    exclusive_use_.PeerTook(ofd_id, guid, address);
  };
  c.peer_freed = [this](std::uint32_t ofd_id, const std::string& guid, const std::string& address) {
    exclusive_use_.PeerFreed(ofd_id, guid, address);
  };
  c.peer_started = [this](const std::string& guid, const std::string& address) {
    exclusive_use_.PeerStarted(guid, address);
  };
  // What this service itself holds busy comes from exclusive_use_ each time it is asked.
  c.own_busy = [this] { return exclusive_use_.CollectOwnBusyKKMs(); };
  // The reply handed to a peer pairs the current FSettings with a snapshot of ofdList.
  c.settings_to_hand = [this] { return TMasterHostResponse{FSettings, *ofdList.Snapshot()}; };
  // Both the settings and the list are replaced before isMasterDataReceived is set, so that once
  // the flag is true both come from the same reply.
  c.take_settings = [this](TMasterHostResponse&& reply) {
    FSettings = std::move(reply.Settings);
    ofdList.Replace(std::move(reply.ofdList));
    isMasterDataReceived = true;
  };
  return c;
}

void TKorvaneMain::PrepareUDP() {
  // The exchange's options are read from the environment each time it is opened.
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

}  // namespace korvane
