#include "service/core/korvane_main.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "cashregister/journal/cash_register.h"
#include "cashregister/engine/refused_rows.h"
#include "cashregister/journal/journal.h"
#include "foundation/core/env_settings.h"
#include "foundation/core/main_thread.h"
#include "foundation/core/utils.h"
#include "foundation/db/db_helpers.h"
#include "service/registers/kkm_lease.h"

namespace korvane {

namespace fs = std::filesystem;

std::string TKorvaneBase::GetWorkDirectory(bool /*is_public*/) {
  const fs::path dir = fs::path(GetAppDirectory()) / "Omvela";
  std::error_code ec;
  if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
  return dir.string();
}

TKorvaneMain::TKorvaneMain() {
  RegisterEndpoints();
  // Logger first, at every level, for the lines written before the settings are known.
  FLogger = {};
  FLogger.LogPrefix = "Korvane";
  FLogger.LogDirectory = (fs::path(GetWorkDirectory()) / "LOGS").string();
  FLogger.log_level_to_screen = llAll;
  FLogger.log_level_to_file = llAll;
  FLogger.log_level_to_graylog = llAll;
  SetDBLogProc(MakeDBLogProc(FLogger));
  std::vector<std::string> bad_proxies;
  trusted_proxies_ = TTrustedProxies::Parse(EnvSetting("KORVANE_TRUSTED_PROXIES"), &bad_proxies);
  for (const auto& entry : bad_proxies)
    WriteLogE("KORVANE_TRUSTED_PROXIES: %s is no address or network; left out", {entry});
  pin_penalty.warn = [this](const std::string& line) { WriteLog(line, ltError); };
  // A holder refreshes its lease well before it runs out.
  exclusive_use_limits.lease_ttl =
      std::chrono::milliseconds(EnvSettingInt("KORVANE_LEASE_TTL_MS", 1000, 300'000));
  exclusive_use_limits.keep_alive = std::min(
      exclusive_use_limits.keep_alive,
      std::chrono::duration_cast<std::chrono::milliseconds>(exclusive_use_limits.lease_ttl / 3));
  exclusive_use_limits.lease_keep = std::min(
      exclusive_use_limits.lease_keep,
      std::chrono::duration_cast<std::chrono::milliseconds>(exclusive_use_limits.lease_ttl / 3));

  monitor_timing.cycle_period_s = EnvSettingInt("KORVANE_UPLOAD_PERIOD_S", 1, 86'400);
  FLastOfflineQueueUploadTime = TDateTime{};
  isOfflineQueueUploadActive = false;
  FSettingsFileName = (fs::path(GetAppDirectory()) / "Korvane.conf").string();

  PrepareUDP();

  isMasterDataReceived = false;
  std::error_code ec;
  isSlave = !fs::exists(FSettingsFileName, ec);
  LoadSettings();
  if (!isSlave) ofdList.SetDefaultOFDList();

  FLogger.log_level_to_screen = FSettings.log_level_to_screen;
  FLogger.log_level_to_file = FSettings.log_level_to_file;
  FLogger.log_level_to_graylog = FSettings.log_level_to_graylog;
  FLogger.graylog_host = FSettings.graylog_host;
  FLogger.graylog_port = FSettings.graylog_port;
  FLogger.graylog_stream_name = FSettings.graylog_stream_name;

  WriteLogG("TKorvaneMain.Create: [GUID] = " + NodeIdentity().FGUID);
  WriteLogG("isSlave = %s", {BoolToStr(isSlave)});

  FHTTPPort = FSettings.http_port;

  WriteLogG("Protocol version: %s", {kProtocolVersion});
  for (const auto& name : GetPlatformNames()) WriteLogG("Platform: %s", {name});
  utsname u{};
  std::string os = "Linux";
  if (::uname(&u) == 0) os = std::string(u.sysname) + " " + u.release + " " + u.machine;
  WriteLogG("OS version: %s", {os});
  WriteLogG("Build configuration: %s", {kBuildConfiguration});
  WriteLogG("KorvaneVersionName: " + std::string(kVersionName));
  WriteLogG("KorvaneVersionCode: " + std::to_string(kVersionCode));
  WriteLogG("TKorvaneMain.Create: OK");
}

void TKorvaneMain::LoadSettings() {
  if (isSlave) {
    // The peers' answer holds the database password: it is asked for only under a key.
    if (!peer_exchange_.IsOpen()) {
      // The start fails (Start says why): defaults written now would make the next start, once
      // the port is free, take them instead of asking the peers.
      FSettings.SetDefaults();
      isSlave = false;
      return;
    }
    if (!peer_exchange_.HasKey()) {
      WriteLogG("No KORVANE_UDP_KEY: settings are not asked from peers");
    } else {
      peer_exchange_.SetWaitingForSettings(true);
      DoRequestDataFromMasterHost();
      // The UDP handler delivers a peer's reply through the main thread's queue.
      const auto wait = std::chrono::milliseconds(EnvSettingInt("KORVANE_PEER_WAIT_MS", 0, 60'000));
      const auto until = std::chrono::steady_clock::now() + wait;
      while (!isMasterDataReceived && std::chrono::steady_clock::now() < until)
        RunMainThreadQueue(std::chrono::milliseconds(1));
      peer_exchange_.SetWaitingForSettings(false);
    }
    peer_exchange_.SetSettingsEstablished(isMasterDataReceived);
    if (!isMasterDataReceived) {
      isSlave = false;
      FSettings.SetDefaults();
      WriteLogG("Default settings initiated.");
      if (!FSettings.SaveToFile(FSettingsFileName))
        WriteLogE("Settings file %s cannot be written", {FSettingsFileName});
    }
    return;
  }
  const bool loaded = FSettings.LoadFromFile(FSettingsFileName);
  const bool established = loaded && !FSettings.db_driver.empty();
  peer_exchange_.SetSettingsEstablished(established);
  if (established) return;
  if (!loaded) {
    // Keep what could not be read: it may hold a hand edit worth repairing.
    const std::string bad = FSettingsFileName + ".bad";
    std::error_code ec;
    fs::rename(FSettingsFileName, bad, ec);
    WriteLogE("Settings file %s cannot be read; kept as %s, defaults written",
              {FSettingsFileName, bad});
  }
  FSettings.SetDefaults();
  if (!FSettings.SaveToFile(FSettingsFileName))
    WriteLogE("Settings file %s cannot be written", {FSettingsFileName});
}

TKorvaneMain::~TKorvaneMain() {
  WriteLogG("TKorvaneMain.Destroy");
  Stop();
  Destroy();  // the base: logs "TBaseRestServer.Destroy" and frees the listener
}

bool TKorvaneMain::Stop() {
  // Requests waiting their turn for wrong PINs would hold the stop for up to a queue of turns:
  // they are answered at once, unchecked, while the listener finishes the rest.
  pin_penalty.Interrupt();
  TBaseRestServer::Stop();
  pin_penalty.Resume();
  StopBackgroundMonitor();
  exclusive_use_.StopKeepAlive();
  FreeUDP();
  return true;
}

ExclusiveUseCallbacks TKorvaneMain::ExclusiveUseCallbacksOfService() {
  ExclusiveUseCallbacks c;
  c.log = [this](const std::string& data, std::initializer_list<TFormatArg> params,
                 TLogType type) { WriteLog(data, params, type); };
  c.notify = [this](std::uint32_t ofd_id, std::uint8_t status) {
    DoNotifyAboutKKMStatus(ofd_id, status);
  };
  c.logger = [this]() -> const TLogger& { return FLogger; };
  c.ofd_entry = [this](std::string_view ofd_uid) { return ofdList.GetOFDByUID(ofd_uid); };
  return c;
}

BackgroundMonitorCallbacks TKorvaneMain::MonitorCallbacksOfService() {
  BackgroundMonitorCallbacks c;
  c.log = [this](const std::string& data, std::initializer_list<TFormatArg> params,
                 TLogType type) { WriteLog(data, params, type); };
  c.activity = [this] { return exclusive_use_.TakeCount() + RequestsAnswered(); };
  c.upload_method = [this] { return FSettings.offline_queue_upload_method; };
  c.logger = [this]() -> const TLogger& { return FLogger; };
  return c;
}

void TKorvaneMain::WriteLog(const std::string& data, TLogType type) {
  FLogger.WriteLog(data, type);
}

void TKorvaneMain::WriteLog(const std::string& data, std::initializer_list<TFormatArg> params,
                            TLogType type) {
  FLogger.WriteLog(data, params, type);
}

std::string TKorvaneMain::GetDBName(const std::string& prefix) {
  const fs::path dir = GetWorkDirectory();
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() < prefix.size() + 3) continue;
    if (!EqualsIgnoreCase(name.substr(0, prefix.size()), prefix)) continue;
    if (!EqualsIgnoreCase(name.substr(name.size() - 3), ".db")) continue;
    names.push_back(name);
  }
  if (names.empty())
    return (dir / (prefix + std::to_string(DateTimeToUnixMs(Now())) + "V1.db")).string();
  return (dir / *std::max_element(names.begin(), names.end())).string();
}

bool TKorvaneMain::CreateRegisterTables(TDBConnectionPtr& connection) {
  return korvane::CreateRegisterTables(connection) && connection &&
         CreateKKMLeaseTable(*connection);
}

void UseServiceTableNames() {
  CashRegisterTableName.Set("TKKMObject");
  CashRegisterOperatorTableName.Set("TKKMOperator");
  CashRegisterOperationsTableName.Set("operations");
}

bool TKorvaneMain::Start() {
  WriteLogG("TKorvaneMain.Start...");
  // Without the exchange this instance would never hear the peers' busy notices, nor they its
  // own: two instances could work one register at once. Most likely another instance on this
  // machine holds the port.
  if (!peer_exchange_.IsOpen())
    throw std::runtime_error(peer_exchange_.OpenProblem() +
                             ": another instance may be running on this machine; the service "
                             "does not start");
  DefaultDBDriver = StrToDBDriverID(FSettings.db_driver);
  WriteLogG("Database driver: %s", {TDBDriverName[DefaultDBDriver]});
  const std::string def(kKorvaneDBConnection);
  std::string db_file;  // SQLite only: the file chosen, named in any failure of its opening
  switch (DefaultDBDriver.load()) {
    case diSQLite:
      db_file = GetDBName("KRVNE");
      WriteLogG("Database file: %s", {db_file});
      AddSQLiteConnectionDef(db_file, def, DBSaltSetting());
      break;
    case diPostgreSQL:
      AddPGConnectionDef(FSettings.db_name, def, FSettings.db_host, FSettings.db_port,
                         FSettings.db_username, FSettings.db_password);
      break;
    default:
      AddMySQLConnectionDef(FSettings.db_name, def, FSettings.db_host, FSettings.db_port,
                            FSettings.db_username, FSettings.db_password);
      break;
  }
  WriteLog("PrepareDBConnection: OK", ltInfo);
  TDBConnectionPtr connection;
  try {
    connection = NewFDConnection(def);
    // A file that is no database of this salt fails here, before the table steps swallow it.
    if (!db_file.empty()) QueryOpenSQL(*connection, "SELECT count(*) FROM sqlite_master;");
    WriteLog("GetDBConnection: OK", ltInfo);
    UseServiceTableNames();
    if (!CreateRegisterTables(connection)) {
      SafeFreeConnection(connection);
      return false;
    }
  } catch (const EDBError& e) {
    // "file is encrypted or is not a database" alone leaves the reader to guess which file.
    if (db_file.empty()) throw;
    SafeFreeConnection(connection);
    throw EDBError(std::string(e.what()) + " (database file " + db_file + ")", e.SqlState(),
                   e.ConnectionLost());
  }
  WriteLogG("PrepareCashRegisterTables: OK");
  WriteLogG("CreateTableForTokens: OK");
  if (const std::string problem = CheckDefaultAdministrator(connection); !problem.empty()) {
    SafeFreeConnection(connection);
    // Also on stderr, whatever the console's log level: the operator starting it must see why.
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::fflush(stderr);
    return false;
  }
  DoNotifyAboutKKMStatus(0, 255);
  WriteLog("DoNotifyAboutKKMStatus(0, 255) OK", ltInfo);
  SafeFreeConnection(connection);
  WriteLog("FreeDBConnection: OK", ltInfo);
  // Read before any register is taken or uploaded: the refusals an earlier run could not
  // delete from the journal.
  auto refused = std::make_shared<TRefusedRows>(fs::path(GetWorkDirectory()) / kRefusedRowsFile);
  if (!refused->OfdIds().empty())
    WriteLog("Refusals kept by an earlier run: %d register(s) wait for their rows to go",
             {refused->OfdIds().size()}, ltError);
  exclusive_use_.SetRefusedRows(std::move(refused));
  StartBackgroundMonitor();
  WriteLog("StartBackgroundMonitor: OK", ltInfo);
  // Fonts that do not load stop only the images: everything else works, and the log says where
  // they were looked for.
  if (const std::string problem = FontProblem(); !problem.empty()) WriteLogE("%s", {problem});
  TBaseRestServer::Start();
  WriteLogG("Service started:");
  for (const auto& address : NodeIdentity().FAddressList)
    WriteLogG("http://%s:%d", {address, FHTTPPort});
  return true;
}

std::string TKorvaneMain::FontProblem() {
  try {
    text_engine().Check();
    return {};
  } catch (const std::exception& e) {
    return std::string("Document images cannot be drawn: ") + e.what();
  }
}

int RunKorvaneService() {
  // Before any thread starts. Fewer pools make connection threads queue for the allocator (a
  // fifth fewer requests a second at 4); by default the C library chooses, and the background
  // monitor gives an idle service's freed memory back from every pool.
  SetUpAllocator(EnvSettingInt("KORVANE_MALLOC_ARENAS", 0, 64));
  // The database, its -wal/-shm files, the logs and the settings hold business data.
  ::umask(077);
  SetMainThread();
  // SIGTERM and SIGINT are taken by one thread with sigwait; every thread started after this
  // has them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::atomic<bool> stop_requested{false};
  std::thread signal_thread([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stop_requested = true;
    WakeMainThread();
  });

  InitNodeIdentity();
  SetGraylogSourceHost(NodeIdentity().FHostIP);
  int exit_code = 1;
  {
    auto service = std::make_unique<TKorvaneMain>();
    // A failed start is logged, and also printed to stderr unless the console shows it already:
    // with every log level at none it would otherwise leave no trace at all.
    const auto start_failure = [&service](const std::string& line) {
      service->WriteLog(line, ltError);
      if (!LevelAdmits(service->Logger().log_level_to_screen, ltError)) {
        std::fprintf(stderr, "%s\n", LogSafeText(line).c_str());
        std::fflush(stderr);
      }
    };
    bool started = false;
    try {
      // An absent key reads as 0, and port 0 would listen where no client looks (tests in the
      // process take an ephemeral port that way and call Start themselves).
      if (service->FSettings.http_port == 0)
        start_failure(
            Format("Settings: http_port %d is outside 1-65535; the service does not start",
                   {service->FSettings.http_port}));
      else
        started = service->Start();
    } catch (const std::exception& e) {
      start_failure(Format("<Processor.Start> ERROR [%d / %s] %s",
                           {GetHelpContext(e), GetExceptionClassName(e), GetExceptionText(e)}));
    }
    if (started) {
      while (!stop_requested) RunMainThreadQueue(std::chrono::milliseconds(100));
      exit_code = 0;
    }
    service.reset();
  }
  DrainMainThreadQueue();  // lines still on their way to the sinks
  std::printf("Korvane service stoped.\n");
  std::fflush(stdout);
  CloseLogSinks();
  ClearNodeIdentity();
  if (!stop_requested) pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  return exit_code;
}

}  // namespace korvane
