/*
 * Tests the cash register record: the keys and key order of its stored and public JSON forms, that
 * request context never reaches them, loading with keys in any letter case, and failure on bad
 * values. It also checks how the sums arrays are normalised, the SetOperator permission table, the
 * command names and the registration assign. Further tests cover the register's own log file and
 * saving through Destroy on an encrypted SQLite store. The fixtures each make a temporary
 * directory named by the process id and remove it afterwards. Most expectations rest on the values
 * FullRegister fills in, such as ofd_id 4242 in the log file names.
 */
#include "cashregister/journal/cash_register.h"
#include "cashregister/testing/full_register.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cashregister/journal/vendor_id.h"
#include "cashregister/proto/service.pb.h"
#include "foundation/core/main_thread.h"
#include "foundation/db/db_helpers.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using kkm_test::FullRegister;
using kkm_test::M;

// Keys come back in the order the object keeps them, so comparing the vectors checks the order of
// the stored form, not only which keys are present.
std::vector<std::string> Keys(const std::string& json) {
  std::vector<std::string> keys;
  const boost::json::value parsed = boost::json::parse(json);
  for (const auto& kv : parsed.as_object()) keys.emplace_back(kv.key());
  return keys;
}

// Each context value set below is something that could leak into a JSON form; the stored text is
// then searched for them.
TEST(CashRegister, StoredAndPublicFormsRoundTrip) {
  TCashRegister r = FullRegister();
  // Context that must stay out of every JSON form.
  TLogger logger;
  logger.LogPrefix = "secret-prefix";
  r.SetLogger(logger);
  r.SetEventTimestamp(777);
  r.SetOFD({"ofd-uid-1", "Hidden OFD", "aG9zdA==", 7777, "TLM", "http://consumer", {}});
  r.SetCheckVendorIDProc(CheckVendorID);
  r.SetLastShiftNumber(9);
  r.SetLastDocumentNumber(8);
  ASSERT_TRUE(r.SetOperator({2, "Cashier", "1234", lrCashier, "", 0, {}, nullptr}));

  // clang-format off
  const std::vector<std::string> stored_keys = {
      "ofd_id", "ofd_token", "ofd_uid", "local_name", "use_software_vpn", "printer",
      "auto_withdraw_money", "vat_certificate", "bindings", "custom_data", "ID", "is_offline",
      "is_invalid_token", "is_blocked", "blocked_info", "ads_info", "shift_state",
      "shift_open_date", "fr_shift_number", "shift_document_number", "owner_id",
      "offline_start_date", "offline_end_date", "offline_ticket_number",
      "start_shift_non_nullable_sums", "non_nullable_sums", "vendor_id", "req_num", "cash_sum",
      "revenue", "reg_info", "last_success_connect", "lifetime_totals"};
  // clang-format on
  const std::string stored = r.AsJSON();
  // Vector equality fails on a missing key, an extra key or a key out of place.
  EXPECT_EQ(Keys(stored), stored_keys);
  for (const char* hidden : {"Hidden OFD", "secret-prefix", "Cashier", "777"})
    EXPECT_EQ(stored.find(hidden), std::string::npos) << hidden;

  // The public form is the stored form with three keys erased and the remaining order unchanged.
  std::vector<std::string> public_keys = stored_keys;
  std::erase(public_keys, "ofd_token");
  std::erase(public_keys, "req_num");
  std::erase(public_keys, "lifetime_totals");
  EXPECT_EQ(Keys(r.AsJSON_Public(true)), public_keys);
  const boost::json::object pub = r.AsJSONObject_Public();
  for (const char* key : {"ofd_token", "req_num", "lifetime_totals"})
    EXPECT_FALSE(pub.contains(key)) << key;
  // In the public form cash_sum is still written as a plain JSON number.
  EXPECT_EQ(pub.at("cash_sum").as_double(), 1500.5);

  // Exact text of a few values: dates with milliseconds, exact money, nested records.
  const auto obj = boost::json::parse(stored).as_object();
  EXPECT_EQ(obj.at("shift_open_date").as_string(), "2024-05-01T09:00:00.250");
  // Money is written exactly to the ten-thousandth, and a zero is written without a fraction; M
  // counts ten-thousandths, so M(15000) is 1.5.
  EXPECT_NE(stored.find(R"("non_nullable_sums":[12345.6789,0.0001,0,5000.5])"), std::string::npos);
  EXPECT_NE(stored.find(R"("ads_info":[{"info":{"type":3,"version":3},"Text":"Ad text"}])"),
            std::string::npos);

  // Loading the stored text and writing it again must give the same text byte for byte.
  TCashRegister loaded;
  loaded.FromJSON(stored);
  EXPECT_EQ(loaded.AsJSON(), stored);
  EXPECT_TRUE(loaded.IsAssigned());
  // FromJSON starts with SetNil and context is never stored, so every context value set on r is
  // back at zero here.
  EXPECT_EQ(loaded.GetOperator().id, 0);
  EXPECT_TRUE(loaded.GetOperator().name.empty());
  EXPECT_TRUE(loaded.GetOFD().name.empty());
  EXPECT_EQ(loaded.GetFDConnection(), nullptr);
  EXPECT_FALSE(loaded.GetCheckVendorIDProc());
  EXPECT_EQ(loaded.GetEventTimestamp(), 0);
  EXPECT_EQ(loaded.GetLastShiftNumber(), 0u);
  EXPECT_EQ(loaded.GetManufactureDate(), EncodeDateTime({2021, 1, 1, 0, 0, 1}));

  // After SetNil the stored form still carries every key, with custom_data null and bindings an
  // empty array.
  loaded.SetNil();
  EXPECT_FALSE(loaded.IsAssigned());
  EXPECT_EQ(Keys(loaded.AsJSON()), stored_keys);
  EXPECT_NE(loaded.AsJSON().find(R"("custom_data":null)"), std::string::npos);
  EXPECT_NE(loaded.AsJSON().find(R"("bindings":[])"), std::string::npos);
}

// Key matching ignores letter case at nested levels too, "id" fills ID, and an unknown key is
// skipped without error.
TEST(CashRegister, KeysInOtherLetterCaseLoadAndBadValuesLeaveItNil) {
  TCashRegister r;
  r.FromJSON(R"({"OFD_ID": 5, "Local_Name": "x", "SHIFT_STATE": 1, "id": 40,
                 "Reg_Info": {"KKM": {"Serial_Number": "s-1"}, "org": {"TENANTID": 3}},
                 "Cash_Sum": 12.5, "unknown_key": true})");
  EXPECT_EQ(r.ofd_id, 5u);
  EXPECT_EQ(r.local_name, "x");
  EXPECT_EQ(r.shift_state, ssOpened);
  EXPECT_EQ(r.ID, 40);
  EXPECT_EQ(r.reg_info.kkm.serial_number, "s-1");
  EXPECT_EQ(r.reg_info.org.tenantId, 3);
  // 12.5 is 125000 ten-thousandths.
  EXPECT_EQ(r.cash_sum, M(125000));

  // A value of the wrong type fails the load and leaves no half-read register behind.
  EXPECT_THROW(r.FromJSON(R"({"ofd_id": 6, "local_name": 5})"), TJsonMapError);
  // ofd_id 6 comes before the bad value, but it is not kept, because the failed load leaves the
  // record nil.
  EXPECT_FALSE(r.IsAssigned());
  EXPECT_TRUE(r.local_name.empty());
  EXPECT_THROW(r.FromJSON("not json"), TJsonMapError);
}

// Shorter arrays are padded with zeros, longer ones are cut to four entries, and null or [] gives
// all zeros.
TEST(CashRegister, SumsArraysAreNormalisedToFourEntries) {
  struct Case {
    const char* json;  // the stored value of both arrays
    TOperationSums expected;
  };
  const Case cases[] = {
      {"[]", {}},
      {"null", {}},
      {"[1.5, 2]", {M(15000), M(20000), M(0), M(0)}},
      {"[1, 2, 3, 4]", {M(10000), M(20000), M(30000), M(40000)}},
      {"[1, 2, 3, 4, 5, 6]", {M(10000), M(20000), M(30000), M(40000)}},
  };
  for (const Case& c : cases) {
    TCashRegister r;
    r.FromJSON(std::string(R"({"ofd_id":1,"non_nullable_sums":)") + c.json +
               R"(,"start_shift_non_nullable_sums":)" + c.json + "}");
    EXPECT_EQ(r.non_nullable_sums, c.expected) << c.json;
    EXPECT_EQ(r.start_shift_non_nullable_sums, c.expected) << c.json;
    const auto obj = r.AsJSONObject();
    // Whatever was read, the written array has exactly four entries.
    EXPECT_EQ(obj.at("non_nullable_sums").as_array().size(), 4u) << c.json;
  }
  TCashRegister missing;
  missing.FromJSON(R"({"ofd_id":1})");
  EXPECT_EQ(missing.non_nullable_sums, TOperationSums{});
  // An object where an array is expected fails rather than reading as zeros.
  EXPECT_THROW(missing.FromJSON(R"({"non_nullable_sums":{"a":1}})"), TJsonMapError);
}

TEST(CashRegister, SetOperatorTable) {
  struct Case {
    const char* what;
    std::int64_t owner_id;
    TBindings register_bindings;
    std::int64_t operator_id;
    TBindings operator_bindings;
    bool allowed;
  };
  // This ID does not fit in 32 bits, so a binding matches only if operator bindings are compared
  // as full 64-bit ids.
  const std::int64_t kRegisterID = 6000000000;  // beyond 32 bits
  const Case cases[] = {
      {"no owner, operator 0", 0, {}, 0, {}, true},
      {"no owner", 0, {}, 9, {}, true},
      {"its owner", 9, {}, 9, {}, true},
      {"bound on the register", 9, {4, 11}, 11, {}, true},
      {"bound on the operator", 9, {}, 11, {1, kRegisterID}, true},
      {"another owner's", 9, {4}, 11, {1}, false},
      {"operator 0 on an owned register", 9, {}, 0, {}, false},
  };
  for (const Case& c : cases) {
    TCashRegister r;
    r.ID = kRegisterID;
    r.SetOwnerID(c.owner_id);
    r.bindings = c.register_bindings;
    TCashRegisterOperator op;
    op.id = c.operator_id;
    op.name = "op";
    op.bindings = c.operator_bindings;
    EXPECT_EQ(r.SetOperator(op), c.allowed) << c.what;
    // A refused operator is not taken, so the name stays empty.
    EXPECT_EQ(r.GetOperator().name, c.allowed ? "op" : "") << c.what;
  }
}

// Numbers 0 to 8 and 127 are named; 9 to 126, negative numbers and 128 give the unknown name.
TEST(CashRegister, CommandTypeNames) {
  const std::pair<int, const char*> cases[] = {
      {0, "COMMAND_SYSTEM"},          {1, "COMMAND_TICKET"},         {2, "COMMAND_CLOSE_SHIFT"},
      {3, "COMMAND_REPORT"},          {4, "COMMAND_NOMENCLATURE"},   {5, "COMMAND_INFO"},
      {6, "COMMAND_MONEY_PLACEMENT"}, {7, "COMMAND_CANCEL_TICKET"},  {8, "COMMAND_AUTH"},
      {127, "COMMAND_RESERVED"},      {9, "UNKNOWN_COMMAND_TYPE"},   {126, "UNKNOWN_COMMAND_TYPE"},
      {-1, "UNKNOWN_COMMAND_TYPE"},   {128, "UNKNOWN_COMMAND_TYPE"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(CommandTypeName(value), name) << value;
}

TEST(CashRegister, RegInfoAssignReplacesEveryPartByName) {
  // Assign is documented to run on the main thread, so this thread is marked as the main one
  // first.
  SetMainThread();
  proto::service::TRegInfo msg;
  msg.mutable_kkm()->set_serial_number("TLMS1000000001000");
  msg.mutable_kkm()->set_fns_kkm_id("FNS-1");
  msg.mutable_org()->set_tenantid(42);
  msg.mutable_org()->set_taxation_type(3);

  TRegInfoRecord rec;
  rec.pos = {"old shop", "old street"};
  rec.Assign(msg);
  EXPECT_EQ(rec.kkm.serial_number, "TLMS1000000001000");
  EXPECT_EQ(rec.kkm.fns_kkm_id, "FNS-1");
  EXPECT_EQ(rec.org.tenantId, 42);
  EXPECT_EQ(rec.org.taxation_type, 3u);
  // pos is absent from the message, so its old shop data is replaced by an empty part rather than
  // kept.
  EXPECT_FALSE(rec.pos.isAssigned());  // absent in the message: replaced by an empty part
  EXPECT_TRUE(rec.isAssigned());

  TRegInfoRecord_org org;
  // A negative tenantId does not count, so an otherwise empty org stays unassigned until okved is
  // set.
  org.tenantId = -1;  // only a positive tenant counts
  EXPECT_FALSE(org.isAssigned());
  org.okved = "1";
  EXPECT_TRUE(org.isAssigned());
  EXPECT_FALSE(TRegInfoRecord{}.isAssigned());
}

// ---- the register's own log ----

class CashRegisterLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMainThread();
    // A directory per process keeps test runs in parallel from sharing log files.
    dir_ = fs::temp_directory_path() / ("korvane_kkm_log_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The manual clock fixes both the dated path of the log file and the timestamp at the start of
    // each line.
    SetClock(&clock_);
  }
  void TearDown() override {
    // The clock is reset and the sinks closed before the directory is removed, so no file is still
    // held open.
    SetClock(nullptr);
    CloseLogSinks();
    fs::remove_all(dir_);
  }
  static std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  TManualClock clock_{EncodeDateTime({2024, 5, 1, 13, 45, 10, 123})};
};

TEST_F(CashRegisterLogTest, LinesGoToTheRegistersFileLedByTheRequestId) {
  TLogger logger;
  logger.LogPrefix = "Korvane";
  logger.LogDirectory = (dir_ / "LOGS").string();
  logger.log_level_to_file = llAll;

  TCashRegister r = FullRegister();
  r.SetLogger(logger);
  r.SetEventTimestamp(1714567890123);
  r.WriteLog("Sending request [%d]...", {7});
  // Without arguments the text is not treated as a format, so "%" and "%s" stay literal.
  r.WriteLog("100% done, %s stays");      // no arguments: not a format
  // An argument that does not match its specifier leaves the text unformatted instead of failing.
  r.WriteLog("bad format %d", {"text"});  // written as it stands
  r.WriteLog("State: " + r.AsJSON(), ltError);

  // The path is LogDirectory/<date>/<date>_kkm_<ofd_id>.log, and the date comes from the manual
  // clock.
  const std::string text = ReadFile(dir_ / "LOGS/2024-05-01/2024-05-01_kkm_4242.log");
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Lines end in CRLF, so splitting on '\n' leaves the '\r' that the expectations include.
  for (std::string line; std::getline(in, line, '\n');) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << text;
  // The clock time comes first, then the event timestamp in brackets as the request id.
  const std::string head = "[2024-05-01 13:45:10.123]: [1714567890123] ";
  EXPECT_EQ(lines[0], head + "Sending request [7]...\r");
  EXPECT_EQ(lines[1], head + "100% done, %s stays\r");
  EXPECT_EQ(lines[2], head + "bad format %d\r");
  EXPECT_EQ(lines[3].rfind(head + "State: {", 0), 0u);
  // The token is stored but never logged.
  EXPECT_NE(lines[3].find(R"("ofd_token":"****")"), std::string::npos);
  EXPECT_EQ(text.find("987654"), std::string::npos);
  // The register's lines go only to its own file; no file is made under the logger's prefix.
  EXPECT_FALSE(fs::exists(dir_ / "LOGS/2024-05-01/2024-05-01_Korvane.log"));
}

// ---- through the object store on encrypted SQLite ----

class CashRegisterStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvane_kkm_store_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The salt setting makes this SQLite file an encrypted one, and the register table is created
    // before each test.
    AddSQLiteConnectionDef((dir_ / "KRVNE1V1.db").string(), kDef, DBSaltSetting());
    auto conn = NewFDConnection(kDef);
    ASSERT_TRUE(CreateRegisterTable(conn));
  }
  void TearDown() override {
    RemoveConnectionDef(kDef);
    fs::remove_all(dir_);
  }
  static constexpr const char* kDef = "CashRegisterTestDB";
  fs::path dir_;
};

TEST_F(CashRegisterStoreTest, DestroySavesWithAConnectionAndDropsWithout) {
  kkm_test::StoreRoundTrip(kDef);
}

TEST_F(CashRegisterStoreTest, DestroyLogsAStateItCannotSave) {
  SetMainThread();
  TLogger logger;
  logger.LogDirectory = (dir_ / "LOGS").string();
  logger.log_level_to_file = llErrors;
  TCashRegister r = kkm_test::FullRegister();
  // With ID 0, Destroy would insert a new row, and dropping the table below makes that insert
  // fail.
  r.ID = 0;
  r.SetLogger(logger);
  r.SetDBConnectionName(kDef);
  ASSERT_NE(r.GetFDConnection(), nullptr);
  QueryExecSQL(*r.GetFDConnection(), "DROP TABLE `" + CashRegisterTableName.Get() + "`");
  const auto delay = DBRetryDelay();
  // The retry delay is zeroed so the failing attempts do not wait, then it is restored for later
  // tests.
  SetDBRetryDelay(std::chrono::milliseconds(0));
  r.Destroy();
  SetDBRetryDelay(delay);
  // The sinks are closed so the error line is on disk before the file is read.
  CloseLogSinks();
  std::string logged;
  // With an error_code, a missing directory yields an empty iteration instead of an exception, so
  // the test fails on the missing message.
  std::error_code none;  // no directory: nothing was logged
  for (const auto& f : fs::recursive_directory_iterator(dir_ / "LOGS", none))
    if (f.path().filename().string().ends_with("_kkm_4242.log")) {
      std::ifstream in(f.path(), std::ios::binary);
      logged.append(std::istreambuf_iterator<char>(in), {});
    }
  EXPECT_NE(logged.find("TCashRegister.Destroy: the state of ofd_id 4242 is not saved"),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace korvane
