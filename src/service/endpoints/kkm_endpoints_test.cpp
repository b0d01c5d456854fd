// Cash register management over real HTTP against the service in this process and the fake OFD.
#include <barrier>
#include <thread>

#include "cashregister/engine/offline_queue.h"
#include "cashregister/journal/journal.h"
#include "cashregister/journal/register_table.h"
#include "cashregister/journal/vendor_id.h"
#include "ofd_test_messages.h"
#include "service/testing/endpoint_test.h"

namespace korvane::service_test {
namespace {

namespace json = boost::json;

using KkmEndpointsTest = EndpointTest;

TEST_F(KkmEndpointsTest, AdministratorSetsUpRegistersAndOperatorsAndSeesWhatTheRulesAllow) {
  // A new register: the OFD's registration data, the caller as owner, the drawer emptied at
  // every shift close whatever the request said, and no token or counter in the answer.
  const TAnswer saved =
      SaveKKM(1001, kAdminPin,
              {{"auto_withdraw_money", false}, {"local_name", "Till 1"}, {"ofd_token", 4711}});
  ASSERT_EQ(saved.code, 0) << saved;
  const json::object& reg = saved.data.as_object();
  EXPECT_TRUE(reg.at("auto_withdraw_money").as_bool());
  EXPECT_EQ(reg.at("local_name").as_string(), "Till 1");
  EXPECT_EQ(reg.at("ofd_uid").as_string(), kFakeOfdUid);
  EXPECT_EQ(reg.at("vendor_id").as_string(), "TLMS1000000000042");
  EXPECT_FALSE(reg.contains("ofd_token"));
  EXPECT_FALSE(reg.contains("req_num"));
  const std::int64_t admin_id = reg.at("owner_id").to_number<std::int64_t>();
  const std::int64_t reg_id = reg.at("ID").to_number<std::int64_t>();
  EXPECT_GT(admin_id, 0);
  EXPECT_GT(reg_id, 0);
  ASSERT_EQ(h_.Ofd().Received().size(), 1u);
  EXPECT_EQ(h_.Ofd().Received()[0].header.token, 4711u);

  // A cashier bound to it: the register lists the cashier as well.
  const std::int64_t cashier = SaveOperator(kCashierPin, lrCashier, {reg_id});
  ASSERT_GT(cashier, 0);
  const TAnswer list = h_.Call("GetKKMList", "{}", kCashierPin);
  ASSERT_EQ(list.code, 0) << list;
  ASSERT_EQ(list.data.as_array().size(), 1u);
  EXPECT_EQ(list.data.as_array()[0].at("bindings"), json::array{cashier});

  // A second administrator and a second register of the first.
  const std::int64_t second = SaveOperator(kSecondAdminPin, lrAdministrator);
  ASSERT_GT(second, 0);
  SavedID(1002);

  // Who sees what: owner, bound cashier, an administrator with nothing of its own.
  EXPECT_EQ(Listed(kAdminPin), (std::vector<std::int64_t>{1001, 1002}));
  EXPECT_EQ(Listed(kCashierPin), (std::vector<std::int64_t>{1001}));
  EXPECT_TRUE(Listed(kSecondAdminPin).empty());
  // The filter: a number, the same as text, text that is no number (no filter), a number that
  // cannot be an OFD register number (nothing).
  EXPECT_EQ(Listed(kAdminPin, R"({"ofd_id": 1002})"), (std::vector<std::int64_t>{1002}));
  EXPECT_EQ(Listed(kAdminPin, R"({"ofd_id": "1002"})"), (std::vector<std::int64_t>{1002}));
  EXPECT_EQ(Listed(kAdminPin, R"({"ofd_id": "x"})"), (std::vector<std::int64_t>{1001, 1002}));
  EXPECT_TRUE(Listed(kAdminPin, R"({"ofd_id": 4294968298})").empty());
  EXPECT_TRUE(Listed(kAdminPin, R"({"ofd_id": -1001})").empty());
  EXPECT_TRUE(Listed(kCashierPin, R"({"ofd_id": 1002})").empty());
  // A register bound to an operator on its own side only is visible to that operator too.
  const std::int64_t senior = SaveOperator("3333", lrSeniorCashier);
  ASSERT_EQ(SaveKKM(1002, kAdminPin, {{"bindings", json::array{senior, senior}}}).code, 0);
  EXPECT_EQ(Listed("3333"), (std::vector<std::int64_t>{1002}));
  EXPECT_EQ(StoredOperator(senior).at("bindings").as_array().size(), 1u);

  // Deleting the register unbinds its cashier.
  const TAnswer deleted = h_.Call("DeleteKKM", R"({"ofd_id": 1001})");
  ASSERT_EQ(deleted.code, 0) << deleted;
  EXPECT_EQ(deleted.data, json::value("ok"));
  EXPECT_EQ(Listed(kAdminPin), (std::vector<std::int64_t>{1002}));
  EXPECT_TRUE(Listed(kCashierPin).empty());
  EXPECT_TRUE(StoredOperator(cashier).at("bindings").as_array().empty());
}

TEST_F(KkmEndpointsTest, SavingAgainKeepsIdentityTokenAndOwnerRules) {
  fakes::TOfdScript confirming = InfoAnswer();
  confirming.token = 4711;  // the OFD hands back the token it was sent
  h_.Ofd().SetDefault(confirming);
  ASSERT_EQ(SaveKKM(1001, kAdminPin, {{"ofd_token", 4711}}).code, 0);
  SaveOperator(kSecondAdminPin, lrAdministrator);
  // Token 0 keeps the stored one; another uid does not move the register to another OFD.
  const TAnswer again =
      h_.Call("SaveKKM", Body({{"ofd_id", 1001}, {"ofd_uid", kDeadOfdUid}, {"local_name", "B"}}));
  ASSERT_EQ(again.code, 0) << again;
  EXPECT_EQ(again.data.at("ofd_uid").as_string(), kFakeOfdUid);
  EXPECT_EQ(again.data.at("local_name").as_string(), "B");
  EXPECT_EQ(h_.Ofd().Received().back().header.token, 4711u);
  // Another administrator may neither change nor delete it, and nothing changes.
  EXPECT_EQ(SaveKKM(1001, kSecondAdminPin, {{"local_name", "C"}}).code, 71);
  EXPECT_EQ(h_.Call("DeleteKKM", R"({"ofd_id": 1001})", kSecondAdminPin).code, 71);
  ASSERT_EQ(h_.Call("GetKKMList", "{}").data.as_array().size(), 1u);
  EXPECT_EQ(h_.Call("GetKKMList", "{}").data.as_array()[0].at("local_name").as_string(), "B");
  // A register without an owner may be taken over by any administrator.
  Exec(
      "UPDATE \"TKKMObject\" SET \"Object\" = REPLACE(\"Object\", '\"owner_id\":1,', "
      "'\"owner_id\":0,')");
  ASSERT_EQ(SaveKKM(1001, kSecondAdminPin).code, 0);
  EXPECT_TRUE(Listed(kAdminPin).empty());
  EXPECT_EQ(Listed(kSecondAdminPin), (std::vector<std::int64_t>{1001}));
}

TEST_F(KkmEndpointsTest, VersionPrintersOfdListAndFactoryNumbers) {
  const TAnswer version = h_.Call("GetVersionInfo", "", "");
  ASSERT_EQ(version.code, 0) << version;
  EXPECT_EQ(version.data.at("current"), json::parse(R"({"versionName":"1.8.107",
                                                        "versionCode":20250423})"));
  EXPECT_EQ(version.data.at("actual"), json::parse(R"({"versionName":"","versionCode":0})"));
  EXPECT_TRUE(version.data.at("startTime").is_string());
  EXPECT_TRUE(version.data.at("currentTime").is_string());

  EXPECT_EQ(h_.Call("GetPrinterList", "").data, json::array());

  const TAnswer both = h_.Call("GetOFDList", "");
  ASSERT_EQ(both.data.as_array().size(), 2u) << both;
  EXPECT_EQ(both.data.as_array()[0], json::parse(R"({"uid":"76A41602F148468EA85FA0ECBA8B4BBB",
                                                     "name":"Telmarin"})"));
  const TAnswer one = h_.Call("GetOFDList", R"({"uid": "4c49a0cb1dd4413387f6e6199cbb1b2a"})");
  ASSERT_EQ(one.data.as_array().size(), 1u) << one;
  EXPECT_EQ(one.data.as_array()[0].at("name").as_string(), "Telmarin - test");
  EXPECT_TRUE(h_.Call("GetOFDList", R"({"uid": "none"})").data.as_array().empty());

  const TAnswer vendor = h_.Call("GetVendorId", "{}");
  ASSERT_EQ(vendor.code, 0) << vendor;
  const std::string number(vendor.data.at("vendor_id").as_string());
  EXPECT_EQ(number.size(), 17u);
  EXPECT_EQ(number.substr(0, 5), "TLMS1");
  EXPECT_EQ(vendor.data.at("manufacture_date").as_string(),
            FormatIsoDateTime(VendorIDToDate(number)));
  EXPECT_TRUE(CheckVendorID(number, "TLM"));
  EXPECT_EQ(h_.Call("GetVendorId", R"({"ofd_uid": "unknown"})").code, 78);
}

TEST_F(KkmEndpointsTest, EndpointNamesAndJsonKeysMatchInAnyLetterCase) {
  const TAnswer saved = h_.Send(
      "POST", "/savekkm",
      R"({"OFD_ID": 1001, "Ofd_Uid": "4c49a0cb1dd4413387f6e6199cbb1b2a", "LOCAL_NAME": "Till"})",
      "Authorization: bearer 5824\r\n");
  ASSERT_EQ(saved.code, 0) << saved;
  EXPECT_EQ(saved.data.at("local_name").as_string(), "Till");
  EXPECT_EQ(saved.data.at("ofd_uid").as_string(), kFakeOfdUid);
  const TAnswer list = h_.Send("GET", "/GETKKMLIST?OfD_iD=1001", "", "Authorization: 5824\r\n");
  ASSERT_EQ(list.code, 0) << list;
  EXPECT_EQ(list.data.as_array().size(), 1u);
  const TAnswer op = h_.Call("saveOPERATOR", R"({"NAME": "C", "Access_Pin": "1234", "ROLE": 3})");
  ASSERT_EQ(op.code, 0) << op;
  EXPECT_EQ(op.data.at("access_pin").as_string(), "1234");
  EXPECT_EQ(h_.Call("DELETEkkm", R"({"Ofd_Id": "1001"})").code, 0);
  EXPECT_EQ(h_.Call("getversioninfo", "", "").code, 0);
}

// A request refused with a code of the register endpoints; each row is one cause.
struct TFailureRow {
  std::string name;
  std::string endpoint;
  std::string body;
  std::string pin;
  std::int64_t code;
  int status;
};

void PrintTo(const TFailureRow& row, std::ostream* os) {
  *os << row.name;
}

class KkmFailureTest : public EndpointTest, public ::testing::WithParamInterface<TFailureRow> {};

TEST_P(KkmFailureTest, IsRefusedWithItsCode) {
  const TFailureRow& row = GetParam();
  ASSERT_EQ(SaveKKM(1001).code, 0);  // owned by the default administrator
  SaveOperator(kCashierPin, lrCashier);
  SaveOperator(kSecondAdminPin, lrAdministrator);
  h_.Ofd().SetDefault(InfoAnswer());
  const TAnswer a = h_.Call(row.endpoint, row.body, row.pin);
  EXPECT_EQ(a.code, row.code) << a;
  EXPECT_EQ(a.status, row.status) << a;
  if (row.code != 0) {
    EXPECT_EQ(a.data, json::value(ResponseText[row.code]));
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryCode, KkmFailureTest,
    ::testing::Values(
        TFailureRow{"CashierOnPrinterList", "GetPrinterList", "{}", "1111", 5, 403},
        TFailureRow{"NobodyOnOfdList", "GetOFDList", "{}", "", 5, 403},
        TFailureRow{"CashierOnVendorId", "GetVendorId", "{}", "1111", 5, 403},
        TFailureRow{"CashierOnSave", "SaveKKM", R"({"ofd_id": 1})", "1111", 5, 403},
        TFailureRow{"UnknownPinOnDelete", "DeleteKKM", R"({"ofd_id": 1001})", "9999", 5, 403},
        TFailureRow{"NobodyOnList", "GetKKMList", "{}", "", 5, 403},
        TFailureRow{"BodyNotJson", "SaveKKM", "{ofd_id: 1", "5824", 2, 400},
        TFailureRow{"DeleteBodyNotJson", "DeleteKKM", "ofd_id=1", "5824", 2, 400},
        TFailureRow{"OfdListBodyNotJson", "GetOFDList", "[", "5824", 2, 400},
        TFailureRow{"TransactionListBodyNotJson", "GetTransactionList", "{kkm_ofd_id: 1001",
                    "5824", 73, 500},
        TFailureRow{"TransactionBodyNotJson", "GetTransaction", "kkm_ofd_id=1001", "5824", 73,
                    500},
        TFailureRow{"DocumentBodyNotJson", "GetDocument", "[", "5824", 73, 500},
        TFailureRow{"DocumentImageBodyNotJson", "GetDocumentImage", "{\"kkm_ofd_id\": 1001",
                    "5824", 73, 500},
        TFailureRow{"BodyNotTheModel", "SaveKKM", R"({"ofd_id": "1001"})", "5824", 73, 500},
        TFailureRow{"BodyAnArray", "SaveKKM", "[1001]", "5824", 73, 500},
        TFailureRow{"OfdListBodyNotTheModel", "GetOFDList", R"({"uid": 5})", "5824", 73, 500},
        TFailureRow{"OfdIdZero", "SaveKKM", R"({"ofd_id": 0})", "5824", 61, 400},
        TFailureRow{"OfdIdAbove32Bits", "SaveKKM", R"({"ofd_id": 4294967296})", "5824", 61, 400},
        TFailureRow{"OfdIdNegative", "SaveKKM", R"({"ofd_id": -5})", "5824", 61, 400},
        TFailureRow{"DeleteWithoutOfdId", "DeleteKKM", "{}", "5824", 61, 400},
        TFailureRow{"DeleteOfdIdTextZero", "DeleteKKM", R"({"ofd_id": "0"})", "5824", 61, 400},
        TFailureRow{"DeleteOfdIdAbove32Bits", "DeleteKKM", R"({"ofd_id": 4294968297})", "5824", 61,
                    400},
        TFailureRow{"UnknownOfdUid", "SaveKKM", R"({"ofd_id": 7, "ofd_uid": "nope"})", "5824", 78,
                    500},
        TFailureRow{"UnknownOfdUidForVendorId", "GetVendorId", R"({"ofd_uid": "nope"})", "5824", 78,
                    500},
        TFailureRow{"DeleteUnknownRegister", "DeleteKKM", R"({"ofd_id": 77})", "5824", 17, 400},
        TFailureRow{"SaveForeignRegister", "SaveKKM",
                    R"({"ofd_id": 1001, "ofd_uid": "4C49A0CB1DD4413387F6E6199CBB1B2A"})", "2222",
                    71, 401},
        TFailureRow{"DeleteForeignRegister", "DeleteKKM", R"({"ofd_id": 1001})", "2222", 71, 401}),
    [](const auto& info) { return info.param.name; });

TEST_F(KkmEndpointsTest, RegistrationExchangeRefusalsEndTheSave) {
  // The OFD refuses, the factory number is not of this OFD, the registration data are missing.
  h_.Ofd().Push(fakes::TOfdScript::Result(1, "unknown register"));
  EXPECT_EQ(SaveKKM(1).code, 61);
  h_.Ofd().Push(InfoAnswer(proto::report::REPORT_Z, "XYZS1000000000042"));
  EXPECT_EQ(SaveKKM(2).code, 9);
  h_.Ofd().Push(fakes::TOfdScript::Result(0));
  EXPECT_EQ(SaveKKM(3).code, 9);
  EXPECT_TRUE(Listed(kAdminPin).empty());
}

TEST_F(KkmEndpointsTest, RegisterSavedWhileItsOfdIsUnreachableIsNotStored) {
  const TAnswer a =
      h_.Call("SaveKKM", Body({{"ofd_id", 5}, {"ofd_uid", kDeadOfdUid}, {"bindings", {1}}}));
  EXPECT_EQ(a.code, rc::connection_error) << a;
  EXPECT_TRUE(Listed(kAdminPin).empty());
  auto connection = NewFDConnection(kKorvaneDBConnection);
  EXPECT_EQ(QueryOpenSQL(*connection, "SELECT * FROM `TKKMObject`").RowCount(), 0u);
  EXPECT_EQ(QueryOpenSQL(*connection, "SELECT * FROM `operations`").RowCount(), 0u);
  EXPECT_TRUE(StoredOperator(1).at("bindings").as_array().empty());
  // Once the OFD answers, the same register is saved as new.
  const TAnswer later = SaveKKM(5);
  ASSERT_EQ(later.code, 0) << later;
  EXPECT_EQ(Listed(kAdminPin), (std::vector<std::int64_t>{5}));
}

TEST_F(KkmEndpointsTest, OfdIdIsAnUnsigned32BitNumber) {
  EXPECT_EQ(SaveKKM(4294967295).code, 0);
  EXPECT_EQ(Listed(kAdminPin, R"({"ofd_id": 4294967295})"),
            (std::vector<std::int64_t>{4294967295}));
  // 2^32 + 4294967295 must not wrap onto the stored register.
  EXPECT_EQ(SaveKKM(4294967296 + 4294967295).code, 61);
  EXPECT_TRUE(Listed(kAdminPin, R"({"ofd_id": 8589934591})").empty());
  EXPECT_EQ(h_.Call("DeleteKKM", R"({"ofd_id": 8589934591})").code, 61);
  EXPECT_EQ(h_.Call("DeleteKKM", R"({"ofd_id": "4294967295"})").code, 0);
}

TEST_F(KkmEndpointsTest, TwoConcurrentSavesOfOneNewRegisterGiveOneRegister) {
  // The OFD answers slowly, so both saves are inside the registration exchange together unless
  // the second waits for the first.
  fakes::TOfdScript slow = InfoAnswer();
  slow.drip = 2ms;
  h_.Ofd().SetDefault(slow);
  std::barrier start(2);
  TAnswer answers[2];
  auto save = [&](int i) {
    start.arrive_and_wait();
    answers[i] = SaveKKM(3003, kAdminPin, {{"local_name", "Till " + std::to_string(i)}});
  };
  std::thread a(save, 0), b(save, 1);
  a.join();
  b.join();
  EXPECT_EQ(answers[0].code, 0) << answers[0];
  EXPECT_EQ(answers[1].code, 0) << answers[1];
  EXPECT_EQ(Listed(kAdminPin), (std::vector<std::int64_t>{3003}));
  EXPECT_EQ(answers[0].data.at("ID"), answers[1].data.at("ID"));
}

TEST_F(KkmEndpointsTest, RegisterTakenElsewhereGives69) {
  ASSERT_EQ(SaveKKM(1001).code, 0);
  h_.Service().exclusive_use_limits.busy_limit = std::chrono::seconds(1);
  TKKMHold held = h_.Service().GetKKM(1, 1001);
  EXPECT_EQ(SaveKKM(1001).code, 69);
  EXPECT_EQ(h_.Call("DeleteKKM", R"({"ofd_id": 1001})").code, 69);
  held.Release(false);
  EXPECT_EQ(h_.Call("DeleteKKM", R"({"ofd_id": 1001})").code, 0);
}

TEST_F(KkmEndpointsTest, DeleteRefusesWhileDocumentsWaitOrTheShiftIsOpenOrTheRowStays) {
  // The shift the OFD reports open is the register's own.
  h_.Ofd().SetDefault(InfoAnswer(proto::report::REPORT_X));
  ASSERT_EQ(SaveKKM(1001).code, 0);
  h_.Ofd().SetDefault(InfoAnswer());
  ASSERT_EQ(SaveKKM(1002).code, 0);
  ASSERT_EQ(SaveKKM(1003).code, 0);
  {
    // A document completed offline waits for upload.
    TKKMHold held = h_.Service().GetKKM(1, 1002);
    held->is_offline = true;
    const auto request =
        fakes::MoneyPlacementRequest(proto::report::MONEY_PLACEMENT_DEPOSIT, TMoney{10000});
    ASSERT_GT(SaveRequest(*held, &request, nullptr, 1), 0);
    held.Release(false);
  }
  EXPECT_EQ(h_.Call("DeleteKKM", R"({"ofd_id": 1001})").code, 76);
  EXPECT_EQ(h_.Call("DeleteKKM", R"({"ofd_id": 1002})").code, 67);
  Exec(
      "CREATE TRIGGER \"keep\" BEFORE DELETE ON \"TKKMObject\" BEGIN SELECT RAISE(ABORT, 'no'); "
      "END;");
  const TAnswer kept = h_.Call("DeleteKKM", R"({"ofd_id": 1003})");
  EXPECT_EQ(kept.code, 10) << kept;
  EXPECT_EQ(kept.status, 500);
  EXPECT_EQ(Listed(kAdminPin), (std::vector<std::int64_t>{1001, 1002, 1003}));
  Exec("DROP TRIGGER \"keep\"");
  EXPECT_EQ(h_.Call("DeleteKKM", R"({"ofd_id": 1003})").code, 0);
}

// The register as GetKKMList lists it to the administrator.
json::object ListedRegister(TServiceHarness& h, std::int64_t ofd_id) {
  const TAnswer a = h.Call("GetKKMList", Body({{"ofd_id", ofd_id}}));
  if (!a.data.is_array() || a.data.as_array().size() != 1) return {};
  return a.data.as_array()[0].as_object();
}

bool ListedOffline(TServiceHarness& h, std::int64_t ofd_id) {
  const json::object r = ListedRegister(h, ofd_id);
  return r.contains("is_offline") && r.at("is_offline").as_bool();
}

// The register's row as it is stored: its ID and text.
std::pair<std::int64_t, std::string> StoredRow(std::uint32_t ofd_id) {
  auto c = NewFDConnection(kKorvaneDBConnection);
  const auto rows = ReadRegisterRowsByOfdId(*c, ofd_id);
  if (rows.size() != 1) return {0, {}};
  return {rows[0].id, rows[0].text};
}

// While a document of an online register is at the OFD, the register's row says offline (a
// process that dies then restarts with the document queued), but the register list tells the
// state the register has between documents: online. A register whose document was at the OFD
// when its instance died is offline, even while another holder has it, and the background
// monitor uploads the document under its own number; then it is online.
TEST_F(KkmEndpointsTest, ListTellsTheStateBetweenDocumentsAndAfterADeathInFlight) {
  constexpr std::uint32_t kOfd = 1001;
  ASSERT_EQ(SaveKKM(kOfd).code, 0);
  ASSERT_FALSE(ListedOffline(h_, kOfd));
  const auto money = [&] {
    return h_.Call("MoneyPlacement", Body({{"kkm_ofd_id", kOfd}, {"operation", 0}, {"sum", 10}}))
        .code;
  };

  // The list polled while the deposit is at the OFD; what the row held then is kept.
  bool listed_offline_in_flight = true;
  std::string row_in_flight, request_in_flight;
  std::int64_t journal_row = 0;
  fakes::TOfdScript held_back = InfoAnswer();
  held_back.on_request = [&] {
    listed_offline_in_flight = ListedOffline(h_, kOfd);
    row_in_flight = StoredRow(kOfd).second;
    auto c = NewFDConnection(kKorvaneDBConnection);
    const TDBResult r = QueryOpenSQL(
        *c, "SELECT `ID`, `request_data` FROM `operations` WHERE `is_processed` = 0", {});
    if (r.RowCount() != 1) return;
    journal_row = r.Row(0).AsInt64("ID");
    request_in_flight = r.Row(0).AsBlob("request_data");
  };
  h_.Ofd().Push(held_back);
  ASSERT_EQ(money(), 0);
  ASSERT_GT(journal_row, 0);
  ASSERT_TRUE(TRegisterRowKeys::OfText(row_in_flight).is_offline) << row_in_flight;
  EXPECT_FALSE(listed_offline_in_flight);
  EXPECT_FALSE(ListedOffline(h_, kOfd));

  // What a process that died with the deposit at the OFD leaves: its register row as it was
  // then, naming an instance that is gone, and the deposit's row waiting.
  const std::int64_t id = StoredRow(kOfd).first;
  ASSERT_GT(id, 0);
  json::object died = json::parse(row_in_flight).as_object();
  ASSERT_TRUE(died.contains(kInFlightInstanceKey));
  died[kInFlightInstanceKey] = "0123456789ABCDEF0123456789ABCDEF";
  {
    const std::string died_text = json::serialize(died);
    auto c = NewFDConnection(kKorvaneDBConnection);
    ASSERT_EQ(UpdateRegisterRow(*c, id, died_text, TRegisterRowKeys::OfText(died_text)), 1);
    QueryExecSQL(*c,
                 "UPDATE `operations` SET `is_offline` = 1, `is_processed` = 0, `response_data` = "
                 "NULL, `request_data` = :b WHERE `ID` = :id",
                 {{"b", TDBBlob{request_in_flight}}, {"id", journal_row}});
  }
  EXPECT_TRUE(ListedOffline(h_, kOfd));
  {
    TKKMHold other = h_.Service().GetKKM(1, kOfd);  // a holder of this instance, not the sender
    EXPECT_TRUE(ListedOffline(h_, kOfd));
    other.Release(false);
  }

  const std::size_t sent_before = h_.Ofd().ReceivedCount();
  h_.Service().CheckOfflineQueue();
  const auto frames = h_.Ofd().Received();
  ASSERT_EQ(frames.size(), sent_before + 1);
  EXPECT_EQ(frames.back().header.ReqNum, frames[sent_before - 1].header.ReqNum);
  EXPECT_FALSE(ListedOffline(h_, kOfd));
  EXPECT_FALSE(TRegisterRowKeys::OfText(StoredRow(kOfd).second).is_offline);
}

// An offline document the OFD refuses at upload stops the queue; the register list says so in
// blocked_info until the queue moves again.
TEST_F(KkmEndpointsTest, ListNamesTheRefusedDocumentTheQueueWaitsOn) {
  constexpr std::uint32_t kOfd = 1002;
  ASSERT_EQ(SaveKKM(kOfd).code, 0);
  std::uint32_t shift = 0, document = 0;
  {
    TKKMHold held = h_.Service().GetKKM(1, kOfd);
    held->is_offline = true;
    held->offline_start_date = Now();
    shift = held->fr_shift_number;
    document = held->shift_document_number;
    const auto request =
        fakes::MoneyPlacementRequest(proto::report::MONEY_PLACEMENT_DEPOSIT, TMoney{10000});
    ASSERT_GT(SaveRequest(*held, &request, nullptr, 9), 0);
    held.Release(true);
  }
  h_.Ofd().Push(fakes::TOfdScript::Result(99, "document rejected"));
  h_.Service().CheckOfflineQueue();
  json::object listed = ListedRegister(h_, kOfd);
  ASSERT_FALSE(listed.empty());
  EXPECT_TRUE(listed.at("is_offline").as_bool());
  EXPECT_FALSE(listed.at("is_blocked").as_bool());
  EXPECT_EQ(listed.at("blocked_info").as_string(),
            std::string(kRefusedQueueNote) + "shift " + std::to_string(shift) + ", document " +
                std::to_string(document) +
                ", request number 9: OFD result [99] document rejected");

  h_.Service().CheckOfflineQueue();  // accepted this time
  listed = ListedRegister(h_, kOfd);
  ASSERT_FALSE(listed.empty());
  EXPECT_FALSE(listed.at("is_offline").as_bool());
  EXPECT_EQ(listed.at("blocked_info").as_string(), "");
}

}  // namespace
}  // namespace korvane::service_test
