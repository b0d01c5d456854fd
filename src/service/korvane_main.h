// The service object: owns the logger, the settings, the OFD directory and, through its base,
// the HTTP listener whose requests call its endpoints.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db.h"
#include "foundation/logger.h"
#include "foundation/rest_server.h"
#include "service/ofd_directory.h"
#include "service/settings.h"
#include "service/udp_packets.h"
#include "service/udp_socket.h"

namespace korvane {

class TKorvaneBase : public TBaseRestServer {
 public:
  // cwd/Omvela, created (with missing parents) when it does not exist.
  static std::string GetWorkDirectory(bool is_public = false);

  TProductSettings FSettings;
  TOfdDirectory ofdList;
};

// Build identity, written to the log at construction.
inline constexpr std::string_view kProtocolVersion = "2.0.2";
inline constexpr std::string_view kBuildConfiguration = "UNIVERSAL";
inline constexpr std::string_view kVersionName = "1.8.107";
inline constexpr std::int64_t kVersionCode = 20250423;

class TKorvaneMain : public TKorvaneBase {
 public:
  TKorvaneMain();
  ~TKorvaneMain() override;

  // Brings the service up: database, tables, default administrator, peer notice, background
  // monitor, listener. True when the listener runs; throws on an unknown driver or a failed bind.
  bool Start();

  // Full path of the SQLite file: the greatest KRVNE*.db of the work directory (any letter case),
  // else a new name KRVNE<ms>V1.db.
  std::string GetDBName(const std::string& prefix);

  void WriteLog(const std::string& data, TLogType type) override;
  void WriteLog(const std::string& data, std::initializer_list<TFormatArg> params,
                TLogType type) override;
  void WriteLogLines(std::span<const TLogLine> lines) override { FLogger.WriteLogLines(lines); }
  void WriteLogE(const std::string& data, std::initializer_list<TFormatArg> params = {}) {
    FLogger.WriteLogE(data, params);
  }
  void WriteLogG(const std::string& data, std::initializer_list<TFormatArg> params = {}) {
    FLogger.WriteLogG(data, params);
  }

  const TLogger& Logger() const { return FLogger; }
  bool IsSlave() const { return isSlave; }

  // The UDP exchange with peer instances (korvane_main_udp.cpp). UDPRead handles one received
  // datagram; it runs on the main thread.
  void UDPRead(std::string_view data, const std::string& peer_ip, std::uint16_t peer_port);

  bool isSlave = false;
  std::atomic<bool> isMasterDataReceived{false};
  std::string FSettingsFileName;
  TDateTime FLastOfflineQueueUploadTime;
  std::atomic<bool> isOfflineQueueUploadActive{false};

 protected:
  // Steps of the start whose work belongs to later parts of the service: each is one named place.
  virtual void PrepareUDP();
  virtual void DoRequestDataFromMasterHost();
  virtual bool CreateRegisterTables(TDBConnectionPtr& connection);
  virtual void CheckDefaultAdministrator(TDBConnectionPtr& /*connection*/) {}
  // Broadcasts a status packet. Any thread; a failed send is logged and the caller goes on.
  virtual void DoNotifyAboutKKMStatus(std::uint32_t ofd_id, std::uint8_t status);
  virtual void StartBackgroundMonitor() {}
  virtual void StopBackgroundMonitor() {}
  virtual void FreeUDP();

  void DoSendMasterHostResponse(const std::string& peer_ip, std::uint16_t peer_port);
  void CheckBusyList(const TUDPPacket& packet, const std::string& address);

  TLogger FLogger;

 private:
  void LoadSettings();
  void ApplyMasterHostResponse(const TUDPPacket& packet, const std::string& peer_ip);
  void SendPacket(TUDPCommandType command, std::string body, const std::string& ip,
                  std::uint16_t port) const;
  bool IsOwnGuid(std::string_view guid) const;

  std::unique_ptr<TUdpSocket> FUDP;
  std::string udp_broadcast_;
  // The key text of the settings hand-over; empty: no settings go to or come from peers.
  std::string udp_key_;
  // True only while the start waits for a peer's settings: a reply is applied then or never.
  bool waiting_for_master_ = false;
  // The settings came from the file or from a peer; only then are they handed to others.
  bool settings_established_ = false;
};

// The process's main routine: create, start, run the main loop until SIGTERM or SIGINT.
// Returns the exit status: 0 after a clean stop, 1 when the service could not start.
int RunKorvaneService();

}  // namespace korvane
