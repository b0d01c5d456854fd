// The service object: owns the logger, the settings, the OFD directory and, through its base,
// the HTTP listener whose requests call its endpoints.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/db.h"
#include "foundation/logger.h"
#include "foundation/rest_server.h"
#include "service/ofd_directory.h"
#include "service/settings.h"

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

  bool isSlave = false;
  std::atomic<bool> isMasterDataReceived{false};
  std::string FSettingsFileName;
  TDateTime FLastOfflineQueueUploadTime;
  std::atomic<bool> isOfflineQueueUploadActive{false};

 protected:
  // Steps of the start whose work belongs to later parts of the service: each is one named place.
  virtual void PrepareUDP() {}
  virtual void DoRequestDataFromMasterHost() {}
  virtual bool CreateRegisterTables(TDBConnectionPtr& connection);
  virtual void CheckDefaultAdministrator(TDBConnectionPtr& /*connection*/) {}
  virtual void DoNotifyAboutKKMStatus(std::int64_t /*kkm_id*/, int /*status*/) {}
  virtual void StartBackgroundMonitor() {}
  virtual void StopBackgroundMonitor() {}
  virtual void FreeUDP() {}

  TLogger FLogger;

 private:
  void LoadSettings();
};

// The process's main routine: create, start, run the main loop until SIGTERM or SIGINT.
// Returns the exit status: 0 after a clean stop, 1 when the service could not start.
int RunKorvaneService();

}  // namespace korvane
