// One virtual fiscal cash register: its identity at the OFD, token and request counter, shift
// state and counters, offline period, registration data and owner's options (all stored as one
// JSON object in the register table), plus the handles one request needs while it works on the
// register (the F-fields, never stored).
//
// A register is loaded for one request, given the request's context, worked on and released:
// Destroy saves it (when it still has a connection) and clears it. Letting a register go out of
// scope without Destroy gives its connection back and drops its changes.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cashregister/journal/cash_register_operator.h"
#include "cashregister/ofd/ofd_record.h"
#include "cashregister/proto/common.pb.h"
#include "foundation/core/datetime.h"
#include "foundation/core/json_mapper.h"
#include "foundation/core/logger.h"
#include "foundation/core/thread_annotations.h"
#include "foundation/db/db.h"

namespace proto::service {
class TRegInfo;
}

namespace korvane {

struct TPendingWrite;
class TRefusedRows;

// ---- names of the register store's tables ----

// A table name fixed once at start-up (before any register is loaded) and read at every use.
class TTableNameVar {
 public:
  explicit TTableNameVar(std::string initial) : value_(std::move(initial)) {}
  std::string Get() const {
    MutexLock lock(mutex_);
    return value_;
  }
  void Set(std::string value) {
    MutexLock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable Mutex mutex_;
  std::string value_ GUARDED_BY(mutex_);
};

// Start-up sets "TKKMObject", "TKKMOperator" and "operations".
extern TTableNameVar CashRegisterTableName;
extern TTableNameVar CashRegisterOperatorTableName;
extern TTableNameVar CashRegisterOperationsTableName;

// ---- embedded records ----

enum TShiftState : std::uint8_t { ssClosed = 0, ssOpened = 1 };
BOOST_DESCRIBE_ENUM(TShiftState, ssClosed, ssOpened)
inline constexpr std::array<std::string_view, 2> TShiftStateStr = {"Closed", "Opened"};

enum TPrinterType : std::uint8_t { ptUnknown = 0, ptCOM = 1, ptVCL = 2, ptBluetooth = 3 };
BOOST_DESCRIBE_ENUM(TPrinterType, ptUnknown, ptCOM, ptVCL, ptBluetooth)

// Kept and returned for the owner; the engine does not print.
struct TPrinterEntity {
  std::int32_t id = 0;
  std::string name;
  TPrinterType type = ptUnknown;
};
BOOST_DESCRIBE_STRUCT(TPrinterEntity, (), (id, name, type))

struct TVATCertificate {
  std::string series;
  std::string number;
  bool is_printable = false;
};
BOOST_DESCRIBE_STRUCT(TVATCertificate, (), (series, number, is_printable))

struct TSimpleTicketAdInfo {
  proto::common::TTicketAdTypeEnum type = proto::common::TICKET_AD_OFD;
  std::uint64_t version = 0;
};
BOOST_DESCRIBE_STRUCT(TSimpleTicketAdInfo, (), (type, version))

// One receipt advertisement as the OFD last sent it.
struct TSimpleTicketAD {
  TSimpleTicketAdInfo info;
  std::string Text;
};
BOOST_DESCRIBE_STRUCT(TSimpleTicketAD, (), (info, Text))

// The registration parts carry the field names of the registration messages, so values pass
// between the two by name.
struct TRegInfoRecord_org {
  std::string title;
  std::string address;
  std::string inn;
  std::uint32_t taxation_type = 0;
  std::string okved;
  std::int32_t tenantId = 0;

  bool isAssigned() const noexcept {
    return !title.empty() || !address.empty() || !inn.empty() || !okved.empty() ||
           taxation_type != 0 || tenantId > 0;
  }
};
BOOST_DESCRIBE_STRUCT(TRegInfoRecord_org, (), (title, address, inn, taxation_type, okved, tenantId))

struct TRegInfoRecord_pos {
  std::string title;
  std::string address;

  bool isAssigned() const noexcept { return !title.empty() || !address.empty(); }
};
BOOST_DESCRIBE_STRUCT(TRegInfoRecord_pos, (), (title, address))

struct TRegInfoRecord_kkm {
  std::string point_of_payment_number;
  std::string terminal_number;
  std::string fns_kkm_id;
  std::string serial_number;
  std::string kkm_id;

  bool isAssigned() const noexcept {
    return !point_of_payment_number.empty() || !terminal_number.empty() || !fns_kkm_id.empty() ||
           !serial_number.empty() || !kkm_id.empty();
  }
};
BOOST_DESCRIBE_STRUCT(TRegInfoRecord_kkm, (),
                      (point_of_payment_number, terminal_number, fns_kkm_id, serial_number, kkm_id))

struct TRegInfoRecord {
  TRegInfoRecord_org org;
  TRegInfoRecord_pos pos;
  TRegInfoRecord_kkm kkm;

  bool isAssigned() const noexcept {
    return kkm.isAssigned() || pos.isAssigned() || org.isAssigned();
  }
  // Replaces every part with the message's, field by field by name (on the main thread).
  void Assign(const proto::service::TRegInfo& source);
};
BOOST_DESCRIBE_STRUCT(TRegInfoRecord, (), (org, pos, kkm))

// Non-nullable sums, one per operation type in the order of TOperationTypeEnum (buy, buy return,
// sell, sell return), so they are indexed by the operation's ordinal. A stored array of another
// length is padded with zeros or cut when it is read (the mapper's rule for fixed arrays).
using TOperationSums = std::array<TMoney, 4>;

// The register's lifetime counts in the journal, kept with it so that a report reads none of its
// history: receipts by operation type (TOperationTypeEnum order) and money placements (deposit,
// withdrawal), counted by the rows' command and operation columns. row_id is the newest journal row
// of those kinds the counts include (0: none) and check the check value over counts and row_id; a
// loaded register whose check does not hold, or whose journal's newest such row is another one, has
// them counted again from the journal (lifetime_totals.h).
struct TLifetimeTotals {
  std::array<std::int64_t, 4> tickets{};
  std::array<std::int64_t, 2> placements{};
  std::int64_t row_id = 0;
  std::string check;  // empty: never kept (a register stored by an older version)
  friend bool operator==(const TLifetimeTotals&, const TLifetimeTotals&) = default;
};
BOOST_DESCRIBE_STRUCT(TLifetimeTotals, (), (tickets, placements, row_id, check))

// The factory-number check the service core installs: (number, OFD entry's prefix) -> valid.
using TCheckVendorIDProc = std::function<bool(std::string_view value, std::string_view prefix)>;

// "COMMAND_TICKET" and so on; "UNKNOWN_COMMAND_TYPE" for a number that names no command.
std::string_view CommandTypeName(int command);

// The key of a register's row that names the instance with a document of the register at the
// OFD (TCashRegister::SetInFlightInstance); absent from every other row.
inline constexpr std::string_view kInFlightInstanceKey = "in_flight_instance";

// ---- the register ----

class TCashRegister {
 public:
  TCashRegister() = default;
  ~TCashRegister() = default;
  TCashRegister(TCashRegister&&) = default;
  TCashRegister& operator=(TCashRegister&&) = default;
  // One register is worked on by one request; its connection is not shared.
  TCashRegister(const TCashRegister&) = delete;
  TCashRegister& operator=(const TCashRegister&) = delete;

  // ---- stored fields, in the order of the stored JSON object ----
  std::uint32_t ofd_id = 0;  // 0: the record holds no register
  std::uint32_t ofd_token = 0;
  std::string ofd_uid;
  std::string local_name;
  bool use_software_vpn = false;
  TPrinterEntity printer;
  bool auto_withdraw_money = false;
  TVATCertificate vat_certificate;
  TBindings bindings;              // ids of the operators bound to the register
  boost::json::value custom_data;  // null when unset
  std::int64_t ID = 0;             // row id in the register table; 0 before the first save
  bool is_offline = false;
  bool is_invalid_token = false;
  bool is_blocked = false;
  std::string blocked_info;
  std::vector<TSimpleTicketAD> ads_info;
  TShiftState shift_state = ssClosed;
  TDateTime shift_open_date;
  std::uint32_t fr_shift_number = 0;
  std::uint32_t shift_document_number = 0;  // number of the next document of the shift
  std::int64_t owner_id = 0;                // 0: no owner
  TDateTime offline_start_date;
  TDateTime offline_end_date;
  std::int32_t offline_ticket_number = 0;
  TOperationSums start_shift_non_nullable_sums{};
  TOperationSums non_nullable_sums{};
  std::string vendor_id;
  std::uint16_t req_num = 0;
  TMoney cash_sum;
  TMoney revenue;  // may be negative
  TRegInfoRecord reg_info;
  TDateTime last_success_connect;
  TLifetimeTotals lifetime_totals;  // never in the form callers see

  // ---- loading, saving, JSON ----

  // Releases the connection and zeroes every field, F-fields included.
  void SetNil();
  // SetNil, then every stored field from the key of its name (letter case ignored; a missing key
  // leaves zero). A value that does not fit its field fails (TJsonMapError) and leaves the record
  // nil.
  void FromJSON(const boost::json::value& value);
  void FromJSON(std::string_view text);
  void FromJSON(const char* text) { FromJSON(std::string_view(text)); }
  // The stored form: every stored field.
  std::string AsJSON(bool indent = false) const;
  boost::json::object AsJSONObject() const;
  // The form callers see: the stored form without "ofd_token", "req_num" and "lifetime_totals".
  std::string AsJSON_Public(bool indent = false) const;
  boost::json::object AsJSONObject_Public() const;

  bool IsAssigned() const noexcept { return ofd_id != 0; }

  // The owner's options from a register request; never its identity (ofd_id, ofd_token, ofd_uid).
  template <class TRequest>
  void AssignFrom(const TRequest& source) {
    local_name = source.local_name;
    use_software_vpn = source.use_software_vpn;
    printer = source.printer;
    auto_withdraw_money = source.auto_withdraw_money;
    vat_certificate = source.vat_certificate;
    custom_data = source.custom_data;
    bindings = source.bindings;
  }

  // The stored form as the row text: the stored form without "ID" (and with the in-flight
  // instance while it is set).
  std::string StoredRowText() const;
  // While one of its documents is at the OFD, an online register's row says offline, so that a
  // process that dies meanwhile starts again with the document in its offline queue. Such a row
  // also names, under kInFlightInstanceKey, the instance (its FGUID) whose document it is: while
  // that instance still holds the register, the register is shown online. Set only for the commit
  // that writes such a row; it is no part of the stored form, so no later write carries it on.
  void SetInFlightInstance(std::string value) { in_flight_instance_ = std::move(value); }
  // The row text the register's row holds now, when a commit of this record wrote it (empty:
  // not known). Set by the journal's commits only.
  const std::string& CommittedRowText() const noexcept { return committed_row_text_; }
  void SetCommittedRowText(std::string text) { committed_row_text_ = std::move(text); }

  // With a connection, saves the stored form into the register table (update of ID when it is
  // above 0, else a new row), ignoring the outcome, and gives the connection back; then SetNil.
  // A register whose row holds its stored form already (CommittedRowText) is not written again.
  // A pending write is committed first; when that still fails the state is saved alone, so no
  // number is given twice (the row is then lost, logged as an error).
  // A caller that must not save closes the connection first (SetDBConnectionName("")).
  void Destroy();

  // ---- request context ----

  void SetLogger(const TLogger& value) { FLogger = value; }
  void SetEventTimestamp(std::int64_t value) noexcept { FEventTimestamp = value; }
  std::int64_t GetEventTimestamp() const noexcept { return FEventTimestamp; }
  // Empty: closes the connection. Otherwise opens one on the named definition unless one is open
  // (EDBError when no such definition is registered). With a connection open afterwards, the
  // time of the last exchange is restored from the journal when it is unknown, and the lifetime
  // totals are checked against the journal unless they are already.
  void SetDBConnectionName(std::string_view name);
  TDBConnection* GetFDConnection() const noexcept { return FDConnection.get(); }
  void SetCheckVendorIDProc(TCheckVendorIDProc value) { FCheckVendorIDProc = std::move(value); }
  const TCheckVendorIDProc& GetCheckVendorIDProc() const noexcept { return FCheckVendorIDProc; }
  // Also takes the entry's uid as ofd_uid.
  void SetOFD(const TOfdRecord& value);
  TOfdRecord GetOFD() const { return FOFD; }
  void SetOwnerID(std::int64_t value) noexcept { owner_id = value; }
  // Takes the operator when it may work the register: no owner, its owner, or bound on either
  // side. False (operator not taken) otherwise.
  bool SetOperator(const TCashRegisterOperator& value);
  TCashRegisterOperator GetOperator() const { return FOperator; }

  // ---- read by the answer builders and the renderers ----

  std::uint32_t GetLastShiftNumber() const noexcept { return FLastShiftNumber; }
  void SetLastShiftNumber(std::uint32_t value) noexcept { FLastShiftNumber = value; }
  std::uint32_t GetLastDocumentNumber() const noexcept { return FLastDocumentNumber; }
  void SetLastDocumentNumber(std::uint32_t value) noexcept { FLastDocumentNumber = value; }
  std::vector<TSimpleTicketAD> GetAdsInfo() const { return ads_info; }
  TDateTime GetManufactureDate() const;

  // ---- the register's own log ("kkm_<ofd_id>"), every line led by "[<request id>] " ----
  // The token never reaches a line: "ofd_token" values in the text are masked.

  void WriteLog(const std::string& data, std::initializer_list<TFormatArg> params,
                TLogType type = ltInfo) const;
  void WriteLog(const std::string& data, TLogType type = ltInfo) const;

  // When the time of the last exchange is unknown and a connection is open, takes it from the
  // journal.
  void CheckLastSuccessConnect();

  // ---- the lifetime totals ----
  // They are counted forward by the journal's commits only while they are known to match the
  // journal for the register's current row ID (checked when a connection is opened and before a
  // report reads them); otherwise they are left as loaded, and the next check counts them again.

  bool LifetimeTotalsChecked() const noexcept { return ID > 0 && totals_checked_id_ == ID; }
  std::int64_t LifetimeTotalsCheckedID() const noexcept { return totals_checked_id_; }
  void SetLifetimeTotalsCheckedID(std::int64_t value) noexcept { totals_checked_id_ = value; }

  // ---- a document the OFD accepted whose journal row could not be committed ----
  // Its row and the register's state are held here; the register takes no new document (19)
  // until they are committed. Whoever takes the register next (and the background monitor)
  // calls RetryPendingWrite first.

  bool HasPendingWrite() const noexcept { return pending_write_ != nullptr; }
  // Commits the held row together with the register's state (a few attempts, apart, outside
  // any open transaction). True when nothing is pending afterwards.
  bool RetryPendingWrite();
  // Used by the completion path only.
  void SetPendingWrite(std::shared_ptr<TPendingWrite> value) { pending_write_ = std::move(value); }
  const std::shared_ptr<TPendingWrite>& GetPendingWrite() const noexcept { return pending_write_; }
  // Where a refusal whose row cannot be deleted is kept across a restart (refused_rows.h); null:
  // nowhere, so such a refusal is answered as an unknown outcome.
  void SetRefusedRows(std::shared_ptr<TRefusedRows> value) { refused_rows_ = std::move(value); }
  const std::shared_ptr<TRefusedRows>& GetRefusedRows() const noexcept { return refused_rows_; }

 private:
  TCheckVendorIDProc FCheckVendorIDProc;  // unassigned: no check
  TLogger FLogger;
  TOfdRecord FOFD;
  TDBConnectionPtr FDConnection;  // null: no connection
  std::uint32_t FLastShiftNumber = 0;
  std::uint32_t FLastDocumentNumber = 0;
  TCashRegisterOperator FOperator;
  std::int64_t FEventTimestamp = 0;
  std::shared_ptr<TPendingWrite> pending_write_;  // null: nothing pending
  std::shared_ptr<TRefusedRows> refused_rows_;
  std::string committed_row_text_;
  std::string in_flight_instance_;  // empty: the row written is the register's state
  std::int64_t totals_checked_id_ = 0;  // the row ID the lifetime totals were checked for
};
BOOST_DESCRIBE_STRUCT(TCashRegister, (),
                      (ofd_id, ofd_token, ofd_uid, local_name, use_software_vpn, printer,
                       auto_withdraw_money, vat_certificate, bindings, custom_data, ID, is_offline,
                       is_invalid_token, is_blocked, blocked_info, ads_info, shift_state,
                       shift_open_date, fr_shift_number, shift_document_number, owner_id,
                       offline_start_date, offline_end_date, offline_ticket_number,
                       start_shift_non_nullable_sums, non_nullable_sums, vendor_id, req_num,
                       cash_sum, revenue, reg_info, last_success_connect, lifetime_totals))

}  // namespace korvane
