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

#include "foundation/db.h"
#include "foundation/logger.h"
#include "foundation/rest_server.h"
#include "rendering/stored_document_image.h"
#include "rendering/text_engine.h"
#include "service/background_monitor.h"
#include "service/exclusive_use.h"
#include "service/image_slots.h"
#include "service/kept_leases.h"
#include "service/ofd_directory.h"
#include "service/operators.h"
#include "service/peer_exchange.h"
#include "service/pin_penalty.h"
#include "service/settings.h"

namespace korvane {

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
  TOperatorLookup FOperatorLookup;
  TPinPenalty FPinPenalty;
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

  // ---- exclusive use of registers (exclusive_use.cpp; see exclusive_use.h) ----

  // Takes the register with that ofd_id for the caller and returns it loaded and prepared (logger,
  // request id, connection, factory-number check, OFD entry). Waits while another holder has it.
  // Fails with 17 when no such register is stored, 19 when the registers cannot be read, 69 when
  // it stays taken for the busy limit. Never call it inside a main-thread step.
  //
  // With TAbsentKKM::keep a register that is not stored gives an empty register instead of 17,
  // and the take stays with the hold: whoever saves a new register keeps it from the lookup to
  // its first save, so a second save of the same new register waits and then finds it stored.
  TKKMHold GetKKM(std::int64_t handler_id, std::uint32_t ofd_id,
                  TAbsentKKM absent = TAbsentKKM::fail);
  // Gives the register back, written first when save is set; the hold ends empty.
  void ReleaseKKM(TKKMHold& hold, bool save);
  // Adds a busy entry unless ofd_id has one; true when it did. An own entry (guid of this
  // instance) is announced busy.
  bool FKKMList_Add(std::uint32_t ofd_id, const std::string& guid, const std::string& address);
  // Removes every entry of ofd_id; announces the register free when one of them was own.
  void FKKMList_Delete(std::uint32_t ofd_id);
  bool isKKMInBusyList(std::uint32_t ofd_id);
  // Main-thread step of the keep-alive: refreshes the entries of live takes; true when found.
  bool TouchBusyEntry(std::uint32_t ofd_id);
  // Main-thread step: drops every entry idle for idle_limit or longer (own and learnt alike).
  void SweepStaleBusyEntries(std::chrono::seconds idle_limit = std::chrono::seconds(20));
  // One round of the keep-alive, on the calling thread (the keep-alive thread runs it).
  void KeepAliveRound();
  // The busy list as it is now (a copy taken in a main-thread step).
  std::vector<TKKMBusyRecord> BusyListSnapshot();
  // A caller of this instance waits in GetKKM for the register now.
  bool isKKMWaitedFor(std::uint32_t ofd_id);

  // ---- background monitor (background_monitor.cpp) ----

  // Start writes its info line and starts the monitor thread (once); Stop ends and joins it with
  // its cycle and upload threads (called by the destructor after the listener has stopped).
  virtual void StartBackgroundMonitor();
  virtual void StopBackgroundMonitor();
  // One upload cycle over every stored register; `stop` ends it before the next register/row.
  void CheckOfflineQueue(std::stop_token stop = {});
  // Uploads one register's offline queue while holding it, giving it up between rows to a caller
  // waiting for it and taking it again after that caller; failures are logged, never raised.
  void doKKMCheckOfflineQueue(std::uint32_t ofd_id, std::stop_token stop = {});
  static TUploadMode ChooseUploadMode(TOfflineQueueUploadMethod method, int offline,
                                      int invalid_token);
  TMonitorTiming FMonitorTiming;

  TExclusiveUseLimits FExclusiveUseLimits;
  // Runs on the main thread just before the answer to an accepted ticket is built; tests change
  // what the answer sees, or make it fail, through it. Unset in service.
  std::function<void()> FBeforeTicketAnswer;
  // Read and changed only in main-thread steps.
  std::vector<TKKMBusyRecord> FKKMBusyList;

  // ---- endpoints (registered by name in endpoint_table.cpp) ----

  // Cash register management (kkm_endpoints.cpp).
  void GetVersionInfo(TRestRequest& request, TRestResponse& response);
  void GetPrinterList(TRestRequest& request, TRestResponse& response);
  void GetKKMList(TRestRequest& request, TRestResponse& response);
  void GetOFDList(TRestRequest& request, TRestResponse& response);
  void GetVendorId(TRestRequest& request, TRestResponse& response);
  void SaveKKM(TRestRequest& request, TRestResponse& response);
  void DeleteKKM(TRestRequest& request, TRestResponse& response);
  // Operators (operator_endpoints.cpp).
  void SaveOperator(TRestRequest& request, TRestResponse& response);
  void DeleteOperator(TRestRequest& request, TRestResponse& response);
  void GetOperatorList(TRestRequest& request, TRestResponse& response);
  // ---- endpoints of cash in and out, reports and the journal (document_endpoints.cpp) ----
  void MoneyPlacement(TRestRequest& request, TRestResponse& response);
  void ZXReport(TRestRequest& request, TRestResponse& response);
  void GetTransactionList(TRestRequest& request, TRestResponse& response);
  void GetTransaction(TRestRequest& request, TRestResponse& response);
  void GetDocument(TRestRequest& request, TRestResponse& response);
  // A journalled document as a PNG image (document_image_endpoint.cpp).
  void GetDocumentImage(TRestRequest& request, TRestResponse& response);
  // A day's log as a ZIP archive (log_file_endpoint.cpp).
  void GetLogFile(TRestRequest& request, TRestResponse& response);
  // A sale, refund, purchase or purchase refund (trade_endpoint.cpp).
  void TradeOperation(TRestRequest& request, TRestResponse& response);

  // What GetDocumentImage draws with; tests put a failing one in.
  TStoredDocumentDrawer FDrawStoredDocument = DrawStoredDocument;
  // The fonts of the images, checked once at start and before each image; tests put an engine
  // without fonts in.
  std::function<TTextEngine&()> FTextEngine = [] () -> TTextEngine& { return DefaultTextEngine(); };
  // Empty when the fonts load, else why no image can be drawn (the folders tried among it).
  std::string FontProblem();
  TImageSlots FImageSlots{kImagePixelBudget};

  bool isSlave = false;
  std::atomic<bool> isMasterDataReceived{false};
  std::string FSettingsFileName;
  std::atomic<TDateTime> FLastOfflineQueueUploadTime{TDateTime{}};
  std::atomic<bool> isOfflineQueueUploadActive{false};

 protected:
  // Steps of the start whose work belongs to later parts of the service: each is one named place.
  virtual void PrepareUDP();
  virtual void DoRequestDataFromMasterHost();
  virtual bool CreateRegisterTables(TDBConnectionPtr& connection);
  // False: no administrator and none can be made; the start fails.
  virtual bool CheckDefaultAdministrator(TDBConnectionPtr& connection);
  // Broadcasts a status packet. Any thread; a failed send is logged and the caller goes on.
  virtual void DoNotifyAboutKKMStatus(std::uint32_t ofd_id, std::uint8_t status);
  virtual void FreeUDP();

  // Main-thread step: the ofd_ids of this instance's own busy entries, in list order.
  std::vector<std::uint32_t> CollectOwnBusyKKMs();

  TLogger FLogger;

 private:
  friend class TKKMHold;
  void LoadSettings();
  // Calls visit(ID, stored text) for each stored register the operator may see: owner, bound
  // either way (one OFD number, or every one with 0). A failing read is logged under `caller`
  // and visits none.
  void ForEachVisibleRegister(std::int64_t ofd_id, const TCashRegisterOperator& op,
                              std::string_view caller,
                              const std::function<void(std::int64_t, std::string_view)>& visit);
  void RemovePeerBusyEntries(std::uint32_t ofd_id, const std::string& guid,
                             const std::string& address);
  // What the peer exchange asks of the service (korvane_main_udp.cpp).
  PeerExchangeCallbacks PeerCallbacks();

  PeerExchange peer_exchange_{PeerCallbacks()};

  // ---- exclusive use ----
  // Main-thread steps behind the busy-list operations.
  bool AppendBusyEntry(std::uint32_t ofd_id, const std::string& guid, const std::string& address,
                       std::uint64_t take_id, std::shared_ptr<TKKMTakeState>* state);
  bool RemoveBusyEntries(std::uint32_t ofd_id, std::uint64_t only_take);
  void ReleaseTake(TKKMHold& hold, bool save);
  void BusyListChanged();
  void StartKeepAlive();
  void StopKeepAlive();

  // Only in main-thread steps: the live takes of this instance by take id.
  std::map<std::uint64_t, std::shared_ptr<TKKMTakeState>> FKKMTakes;
  std::atomic<std::uint64_t> FLastTakeID{0};
  TRegisterLookup FRegisterLookup;
  // Waiters for a taken register sleep here until the busy list loses an entry.
  std::mutex FBusyWaitMutex;
  std::condition_variable FBusyWait;
  std::uint64_t FBusyGeneration = 0;
  // Under FBusyWaitMutex: callers waiting in GetKKM, by ofd_id (a long upload gives way to them).
  std::map<std::uint32_t, int> FKKMWaiters;
  // Until no caller waits for the register any more (each has taken it or given up) or the stop.
  void WaitWhileKKMWaitedFor(std::uint32_t ofd_id, std::stop_token stop);
  // The one keep-alive of every holder; it deletes the kept leases that went idle too.
  std::once_flag FKeepAliveOnce;
  std::jthread FKeepAlive;
  std::atomic<bool> FKeepAliveEnded{false};
  TKeptLeases FKeptLeases;
  std::mutex FKeeperMutex;
  std::condition_variable_any FKeeperCv;
  bool FKeeperWake = false;  // under FKeeperMutex: a lease is wanted by a peer
  void ReleaseIdleLeases(bool all);
  void WakeLeaseKeeper();

  void RegisterEndpoints();
  // A register's bindings name only the caller and operators it owns, besides those the register
  // lists already: 15 for any other id (19 when the operators cannot be read).
  void CheckBindableOperators(const TBindings& wanted, const TBindings& listed,
                              std::int64_t caller_id);
  // The operators' side of a saved register's bindings brought in line with its own.
  void SyncOperatorBindings(const TCashRegister& reg);
  // Stores the operator if no other operator holds its PIN: 12 (counted against the caller's
  // address like a wrong PIN), 19 or 13 otherwise.
  void StoreOperator(TCashRegisterOperator& op, TDBConnectionPtr& connection,
                     const std::string& caller_address);
  // Pending journal writes of registers given back, by ofd_id: the next take retries them.
  std::mutex FPendingMutex;
  std::map<std::uint32_t, std::shared_ptr<TPendingWrite>> FPendingWrites;
  void AttachPendingWrite(TCashRegister& reg);
  bool TakeLease(TKKMHold& hold, TDateTime start, std::int64_t handler_id);
  void RetryPendingWrites();

  // ---- background monitor ----
  void BackgroundMonitorLoop(std::stop_token stop);
  void OfflineQueueJob(std::stop_token stop);
  std::jthread FBackgroundMonitor;
  std::jthread FCycleThread;  // started and joined by the monitor only
  std::atomic<bool> FMonitorEnded{false};
};

// The process's main routine: create, start, run the main loop until SIGTERM or SIGINT.
// Returns the exit status: 0 after a clean stop, 1 when the service could not start.
int RunKorvaneService();

}  // namespace korvane
