// The service object: owns the logger, the settings, the OFD directory and, through its base,
// the HTTP listener whose requests call its endpoints.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/core/logger.h"
#include "foundation/db/db.h"
#include "foundation/http/rest_server.h"
#include "rendering/canvas/text_engine.h"
#include "rendering/documents/stored_document_image.h"
#include "service/access/operators.h"
#include "service/access/pin_penalty.h"
#include "service/config/ofd_directory.h"
#include "service/config/settings.h"
#include "service/endpoints/image_slots.h"
#include "service/monitor/background_monitor.h"
#include "service/peers/peer_exchange.h"
#include "service/registers/exclusive_use.h"
#include "service/registers/kept_leases.h"

namespace korvane {

class TRequestGuard;

class TKorvaneBase : public TBaseRestServer {
 public:
  // cwd/Omvela, created (with missing parents) when it does not exist.
  static std::string GetWorkDirectory(bool is_public = false);

  // ---- operators and access (operators_access.cpp) ----

  // The caller's access string: the "Authorization" header without a leading "bearer ", else
  // the text of the request data's "pin" key; empty when neither gives one.
  std::string GetAuthorizationString(TRestRequest& request);
  // The same from the header and the request data already read (the guard reads it once).
  static std::string AccessStringOf(std::string_view header_value, std::string_view request_data);
  // The operator with that PIN (ASCII case ignored), else the empty record; never one for an
  // empty access string. A database failure raises 19 (db_error).
  TCashRegisterOperator OperatorByAccessString(std::string_view access_string);
  TCashRegisterOperatorRole GetOperatorRole(std::string_view access_string);
  // The clock is not behind the journal: no journalled request is dated later than now. A failed
  // query counts as a wrong clock.
  bool IsCorrectInternalDateTime();
  // Both of them for one request, read in one batch when the operator's row is known: the
  // operator, and (only when check_clock is set) the clock's verdict, nullopt when it is still
  // to be asked for. Each fails as its own call does.
  struct TCallerReads {
    TCashRegisterOperator op;
    std::optional<bool> clock_correct;
  };
  TCallerReads ReadCaller(std::string_view access_string, bool check_clock);

  TProductSettings FSettings;
  TOfdDirectory ofdList;
  TOperatorLookup operator_lookup;
  TPinPenalty pin_penalty;
};

// Build identity, written to the log at construction.
inline constexpr std::string_view kProtocolVersion = "2.0.2";
inline constexpr std::string_view kBuildConfiguration = "UNIVERSAL";
inline constexpr std::string_view kVersionName = "1.8.107";
inline constexpr std::int64_t kVersionCode = 20250423;

// The registers, operators and journal tables under the names the service gives them.
void UseServiceTableNames();

class TKorvaneMain : public TKorvaneBase {
 public:
  TKorvaneMain();
  ~TKorvaneMain() override;

  // Brings the service up: database, tables, default administrator, peer notice, background
  // monitor, listener. True when the listener runs; throws on an unknown driver or a failed bind.
  bool Start();
  // Stops the service: the listener first, letting the running requests finish, since they may
  // use the background monitor and the UDP socket; then the monitor and the socket. Also run by
  // the destructor; a second call does nothing more.
  bool Stop();

  // Full path of the SQLite file: the greatest KRVNE*.db of the work directory (any letter case),
  // else a new name KRVNE<ms>V1.db.
  std::string GetDBName(const std::string& prefix);

  void WriteLog(const std::string& data, TLogType type) override;
  void WriteLog(const std::string& data, std::initializer_list<TFormatArg> params,
                TLogType type) override;
  void WriteLogLines(std::span<const TLogLine> lines) override { FLogger.WriteLogLines(lines); }
  bool LogAdmits(TLogType type) const override { return FLogger.Admits(type); }
  void WriteLogE(const std::string& data, std::initializer_list<TFormatArg> params = {}) {
    FLogger.WriteLogE(data, params);
  }
  void WriteLogG(const std::string& data, std::initializer_list<TFormatArg> params = {}) {
    FLogger.WriteLogG(data, params);
  }

  const TLogger& Logger() const { return FLogger; }
  bool IsSlave() const { return isSlave; }

  // The UDP exchange with peer instances (peer_exchange.h). UDPRead handles one received
  // datagram; it runs on the main thread.
  void UDPRead(std::string_view data, const std::string& peer_ip, std::uint16_t peer_port);

  // ---- exclusive use of registers (see exclusive_use.h): each forwards to the part ----

  TKKMHold GetKKM(std::int64_t handler_id, std::uint32_t ofd_id,
                  TAbsentKKM absent = TAbsentKKM::fail) {
    return exclusive_use_.GetKKM(handler_id, ofd_id, absent);
  }
  void ReleaseKKM(TKKMHold& hold, bool save) { exclusive_use_.ReleaseKKM(hold, save); }
  bool FKKMList_Add(std::uint32_t ofd_id, const std::string& guid, const std::string& address) {
    return exclusive_use_.FKKMList_Add(ofd_id, guid, address);
  }
  void FKKMList_Delete(std::uint32_t ofd_id) { exclusive_use_.FKKMList_Delete(ofd_id); }
  bool isKKMInBusyList(std::uint32_t ofd_id) { return exclusive_use_.isKKMInBusyList(ofd_id); }
  bool TouchBusyEntry(std::uint32_t ofd_id) { return exclusive_use_.TouchBusyEntry(ofd_id); }
  void SweepStaleBusyEntries(std::chrono::seconds idle_limit = std::chrono::seconds(20)) {
    exclusive_use_.SweepStaleBusyEntries(idle_limit);
  }
  void KeepAliveRound() { exclusive_use_.KeepAliveRound(); }
  std::vector<TKKMBusyRecord> BusyListSnapshot() { return exclusive_use_.BusyListSnapshot(); }
  bool IsKKMWaitedFor(std::uint32_t ofd_id) { return exclusive_use_.IsKKMWaitedFor(ofd_id); }

  // ---- background monitor (see background_monitor.h): each forwards to the part ----

  // Start writes its info line and starts the monitor thread (once); Stop ends and joins it with
  // its cycle and upload threads (called by the destructor after the listener has stopped).
  virtual void StartBackgroundMonitor() { monitor_.Start(); }
  virtual void StopBackgroundMonitor() { monitor_.Stop(); }
  void CheckOfflineQueue(std::stop_token stop = {}) { monitor_.CheckOfflineQueue(stop); }
  void doKKMCheckOfflineQueue(std::uint32_t ofd_id, std::stop_token stop = {}) {
    monitor_.doKKMCheckOfflineQueue(ofd_id, stop);
  }
  static TUploadMode ChooseUploadMode(TOfflineQueueUploadMethod method, int offline,
                                      int invalid_token) {
    return BackgroundMonitor::ChooseUploadMode(method, offline, invalid_token);
  }
  // The monitor's timing; tests shorten it.
  TMonitorTiming monitor_timing;

  // The limits exclusive use reads at every step; tests shorten them.
  TExclusiveUseLimits exclusive_use_limits;
  // How GetTransactionList reads a list: rows per page, and the answer's length from which the
  // rest of the period is read while the answer is sent (tests lower both).
  struct TListLimits {
    std::size_t page_rows = 500;
    std::size_t streamed_from = 256 * 1024;
  };
  TListLimits list_limits;
  // Runs on the main thread just before the answer to an accepted ticket is built; tests change
  // what the answer sees, or make it fail, through it. Unset in service.
  std::function<void()> before_ticket_answer;

  // ---- endpoints (one row each in endpoint_table.cpp, which runs the row's guard first) ----

  // Cash register management (kkm_endpoints.cpp).
  void GetVersionInfo(TRestRequest& request, TRestResponse& response);
  void GetPrinterList(TRequestGuard& guard, TRestResponse& response);
  void GetKKMList(TRequestGuard& guard, TRestResponse& response);
  void GetOFDList(TRequestGuard& guard, TRestResponse& response);
  void GetVendorId(TRequestGuard& guard, TRestResponse& response);
  void SaveKKM(TRequestGuard& guard, TRestResponse& response);
  void DeleteKKM(TRequestGuard& guard, TRestResponse& response);
  // Operators (operator_endpoints.cpp).
  void SaveOperator(TRequestGuard& guard, TRestResponse& response);
  void DeleteOperator(TRequestGuard& guard, TRestResponse& response);
  void GetOperatorList(TRequestGuard& guard, TRestResponse& response);
  // ---- endpoints of cash in and out, reports and the journal (document_endpoints.cpp) ----
  void MoneyPlacement(TRequestGuard& guard, TRestResponse& response);
  void ZXReport(TRequestGuard& guard, TRestResponse& response);
  void GetTransactionList(TRequestGuard& guard, TRestResponse& response);
  void GetTransaction(TRequestGuard& guard, TRestResponse& response);
  void GetDocument(TRequestGuard& guard, TRestResponse& response);
  // A journalled document as a PNG image (document_image_endpoint.cpp).
  void GetDocumentImage(TRequestGuard& guard, TRestResponse& response);
  // A day's log as a ZIP archive (log_file_endpoint.cpp).
  void GetLogFile(TRequestGuard& guard, TRestResponse& response);
  // A sale, refund, purchase or purchase refund (trade_endpoint.cpp).
  void TradeOperation(TRequestGuard& guard, TRestResponse& response);

  // What GetDocumentImage draws with; tests put a failing one in.
  TStoredDocumentDrawer draw_stored_document = DrawStoredDocument;
  // The fonts of the images, checked once at start and before each image; tests put an engine
  // without fonts in.
  std::function<TTextEngine&()> text_engine = []() -> TTextEngine& { return DefaultTextEngine(); };
  // Empty when the fonts load, else why no image can be drawn (the folders tried among it).
  std::string FontProblem();
  TImageSlots image_slots{kImagePixelBudget};

  bool isSlave = false;
  std::atomic<bool> isMasterDataReceived{false};
  std::string FSettingsFileName;

 protected:
  // Steps of the start whose work belongs to later parts of the service: each is one named place.
  virtual void PrepareUDP();
  virtual void DoRequestDataFromMasterHost();
  virtual bool CreateRegisterTables(TDBConnectionPtr& connection);
  // Why the start fails (no administrator and none can be made, naming the setting); empty when
  // it may go on.
  virtual std::string CheckDefaultAdministrator(TDBConnectionPtr& connection);
  // Broadcasts a status packet. Any thread; a failed send is logged and the caller goes on.
  virtual void DoNotifyAboutKKMStatus(std::uint32_t ofd_id, std::uint8_t status);
  virtual void FreeUDP();

  TLogger FLogger;

 private:
  void LoadSettings();
  // Calls visit(ID, stored text) for each stored register the operator may see: owner, bound
  // either way (one OFD number, or every one with 0). A failing read is logged under `caller`
  // and visits none.
  void ForEachVisibleRegister(std::int64_t ofd_id, const TCashRegisterOperator& op,
                              std::string_view caller,
                              const std::function<void(std::int64_t, std::string_view)>& visit);
  // What the parts ask of the service (korvane_main_udp.cpp, korvane_main.cpp).
  PeerExchangeCallbacks PeerCallbacks();
  ExclusiveUseCallbacks ExclusiveUseCallbacksOfService();
  BackgroundMonitorCallbacks MonitorCallbacksOfService();

  // Declared in this order: the exchange and the monitor use the busy list.
  ExclusiveUse exclusive_use_{exclusive_use_limits, ExclusiveUseCallbacksOfService()};
  PeerExchange peer_exchange_{PeerCallbacks()};
  BackgroundMonitor monitor_{monitor_timing, exclusive_use_, MonitorCallbacksOfService()};

 public:
  // The parts' fields under their own names.
  // The busy list of exclusive use (main-thread steps only).
  std::vector<TKKMBusyRecord>& FKKMBusyList GUARDED_BY(kMainThread) = exclusive_use_.FKKMBusyList;
  // The end of the last upload cycle, and whether one runs now.
  std::atomic<TDateTime>& FLastOfflineQueueUploadTime = monitor_.FLastOfflineQueueUploadTime;
  std::atomic<bool>& isOfflineQueueUploadActive = monitor_.isOfflineQueueUploadActive;

 private:
  void RegisterEndpoints();
  // A register's bindings name only the caller and operators it owns, besides those the register
  // lists already: 15 for any other id (19 when the operators cannot be read).
  void CheckBindableOperators(const TBindings& wanted, const TBindings& listed,
                              std::int64_t caller_id);
  // The operators' side of a saved register's bindings brought in line with its own.
  void SyncOperatorBindings(const TCashRegister& reg);
  // Stores the operator if no other operator holds its PIN: 12, 19 or 13 otherwise.
  void StoreOperator(TCashRegisterOperator& op, TDBConnectionPtr& connection);
};

// The process's main routine: create, start, run the main loop until SIGTERM or SIGINT.
// Returns the exit status: 0 after a clean stop, 1 when the service could not start.
int RunKorvaneService();

}  // namespace korvane
