// Operators over real HTTP against the service in this process.
#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "service/testing/endpoint_test.h"

namespace korvane::service_test {
namespace {

namespace json = boost::json;

using OperatorEndpointsTest = EndpointTest;

json::array Bindings(const json::value& reg) {
  return reg.at("bindings").as_array();
}

TEST_F(OperatorEndpointsTest, SavingKeepsTheRegistersSideInStepAndListsWhatTheCallerOwns) {
  const std::int64_t r1 = SavedID(1001), r2 = SavedID(1002);
  const TAnswer saved =
      h_.Call("SaveOperator", R"({"name": "Anna", "access_pin": "1111", "role": 3, "email": "a@x",
                          "bindings": [)" +
                                  std::to_string(r2) + "," + std::to_string(r1) + "," +
                                  std::to_string(r2) + R"(], "custom_data": {"k": [1, "v"]}})");
  ASSERT_EQ(saved.code, 0) << saved;
  const std::int64_t cashier = saved.data.at("id").to_number<std::int64_t>();
  EXPECT_GT(cashier, 1);
  EXPECT_EQ(saved.data.at("owner_id"), json::value(1));
  EXPECT_EQ(saved.data.at("access_pin"), json::value("1111"));
  EXPECT_EQ(Bindings(saved.data), json::array({r1, r2}));
  EXPECT_EQ(saved.data.at("custom_data"), json::parse(R"({"k": [1, "v"]})"));
  auto registers = h_.Call("GetKKMList", "{}").data.as_array();
  ASSERT_EQ(registers.size(), 2u);
  EXPECT_EQ(Bindings(registers[0]), json::array{cashier});
  EXPECT_EQ(Bindings(registers[1]), json::array{cashier});

  // Saved again without the first register, with its own PIN unchanged.
  const TAnswer again = h_.Call("SaveOperator", Body({{"id", cashier},
                                                      {"name", "Anna"},
                                                      {"access_pin", "1111"},
                                                      {"role", 3},
                                                      {"bindings", {r2}}}));
  ASSERT_EQ(again.code, 0) << again;
  registers = h_.Call("GetKKMList", "{}").data.as_array();
  EXPECT_TRUE(Bindings(registers[0]).empty());
  EXPECT_EQ(Bindings(registers[1]), json::array{cashier});
  EXPECT_EQ(Listed(kCashierPin), (std::vector<std::int64_t>{1002}));

  // The list: an administrator sees itself and what it saved, a cashier itself, as stored.
  SaveOperator(kSecondAdminPin, lrAdministrator);
  const TAnswer mine = h_.Call("GetOperatorList", "{}");
  ASSERT_EQ(mine.data.as_array().size(), 3u) << mine;
  const TAnswer own = h_.Call("GetOperatorList", "", kCashierPin);
  ASSERT_EQ(own.data.as_array().size(), 1u) << own;
  const json::object& record = own.data.as_array()[0].as_object();
  EXPECT_FALSE(record.contains("id"));
  EXPECT_EQ(record.at("ID"), json::value(cashier));
  EXPECT_EQ((record.end() - 1)->key(), "ID");
  EXPECT_EQ(record.at("name"), json::value("Anna"));
  EXPECT_TRUE(h_.Call("GetOperatorList", "", kSecondAdminPin).data.as_array().size() == 1u);

  // Deleting the operator unbinds it from every register.
  ASSERT_EQ(h_.Call("DeleteOperator", Body({{"id", cashier}})).code, 0);
  const TAnswer unbound = h_.Call("GetKKMList", "{}");
  for (const auto& r : unbound.data.as_array()) EXPECT_TRUE(Bindings(r).empty());
  EXPECT_EQ(h_.Call("GetKKMList", "{}", kCashierPin).code, 5);
}

TEST_F(OperatorEndpointsTest, AnotherAdministratorCannotTakeOverOrResetAnOperator) {
  const std::int64_t cashier = SaveOperator(kCashierPin, lrCashier);
  SaveOperator(kSecondAdminPin, lrAdministrator);
  const TAnswer takeover =
      h_.Call("SaveOperator", Body({{"id", cashier}, {"access_pin", "7777"}, {"role", 3}}),
              kSecondAdminPin);
  EXPECT_EQ(takeover.code, 15) << takeover;
  EXPECT_EQ(takeover.status, 400);
  EXPECT_EQ(StoredOperator(cashier).at("access_pin"), json::value("1111"));
  EXPECT_EQ(StoredOperator(cashier).at("owner_id"), json::value(1));
  EXPECT_EQ(h_.Call("GetKKMList", "{}", "7777").code, 5);
  // Its owner may, and so may the operator itself.
  EXPECT_EQ(h_.Call("SaveOperator",
                    Body({{"id", 1}, {"access_pin", "5824"}, {"role", 1}, {"name", "Boss"}}))
                .code,
            0);
  EXPECT_EQ(
      h_.Call("SaveOperator", Body({{"id", cashier}, {"access_pin", "1112"}, {"role", 3}})).code,
      0);
}

TEST_F(OperatorEndpointsTest, AnIdThatNoOperatorHasIsRefused) {
  const TAnswer phantom =
      h_.Call("SaveOperator", Body({{"id", 4242}, {"access_pin", "4444"}, {"role", 3}}));
  EXPECT_EQ(phantom.code, 15) << phantom;
  EXPECT_EQ(h_.Call("GetOperatorList", "{}").data.as_array().size(), 1u);
  EXPECT_EQ(h_.Call("GetKKMList", "{}", "4444").code, 5);
}

TEST_F(OperatorEndpointsTest, ACashierIsBoundOnlyToRegistersOfItsAdministrator) {
  SaveOperator(kSecondAdminPin, lrAdministrator);
  const std::int64_t own = SavedID(1001);
  const TAnswer rival_saved = SaveKKM(2002, kSecondAdminPin);
  ASSERT_EQ(rival_saved.code, 0) << rival_saved;
  const std::int64_t rival = rival_saved.data.at("ID").to_number<std::int64_t>();
  const std::int64_t cashier = SaveOperator(kCashierPin, lrCashier, {own});

  // Neither an existing nor a new operator is bound to the rival's register, or to one that does
  // not exist, and nothing is changed on the way.
  const TAnswer foreign = h_.Call(
      "SaveOperator",
      Body({{"id", cashier}, {"access_pin", "1111"}, {"role", 3}, {"bindings", {own, rival}}}));
  EXPECT_EQ(foreign.code, 71) << foreign;
  EXPECT_EQ(foreign.status, 401);
  EXPECT_EQ(
      h_.Call("SaveOperator", Body({{"access_pin", "5555"}, {"role", 3}, {"bindings", {rival}}}))
          .code,
      71);
  EXPECT_EQ(h_.Call("SaveOperator",
                    Body({{"access_pin", "5556"}, {"role", 3}, {"bindings", {rival + 100}}}))
                .code,
            71);
  EXPECT_EQ(Bindings(StoredOperator(cashier)), json::array{own});
  EXPECT_TRUE(Bindings(h_.Call("GetKKMList", "{}", kSecondAdminPin).data.as_array()[0]).empty());
  EXPECT_EQ(h_.Call("GetOperatorList", "{}").data.as_array().size(), 3u);
  EXPECT_TRUE(Listed(kCashierPin, R"({"ofd_id": 2002})").empty());

  // Nor does the rival bind the cashier to its own register: the cashier is not the rival's.
  EXPECT_EQ(SaveKKM(2002, kSecondAdminPin, {{"bindings", {cashier}}}).code, 15);
  EXPECT_EQ(Bindings(StoredOperator(cashier)), json::array{own});
  EXPECT_TRUE(Bindings(h_.Call("GetKKMList", "{}", kSecondAdminPin).data.as_array()[0]).empty());
  EXPECT_EQ(Listed(kCashierPin), (std::vector<std::int64_t>{1001}));
}

TEST_F(OperatorEndpointsTest, DeleteOperatorRefusals) {
  const std::int64_t cashier = SaveOperator(kCashierPin, lrCashier);
  const std::int64_t second = SaveOperator(kSecondAdminPin, lrAdministrator);
  const std::int64_t foreign = SaveOperator("6666", lrCashier, {}, kSecondAdminPin);
  EXPECT_EQ(h_.Call("DeleteOperator", "{}").code, 15);
  EXPECT_EQ(h_.Call("DeleteOperator", R"({"id": "x"})").code, 15);
  EXPECT_EQ(h_.Call("DeleteOperator", R"({"id": 999})").code, 15);
  EXPECT_EQ(h_.Call("DeleteOperator", Body({{"id", foreign}})).code, 15);
  EXPECT_EQ(h_.Call("DeleteOperator", Body({{"id", second}}), kSecondAdminPin).code, 16);
  EXPECT_EQ(h_.Call("DeleteOperator", Body({{"id", cashier}}), kCashierPin).code, 5);
  Exec(
      "CREATE TRIGGER \"keep\" BEFORE DELETE ON \"TKKMOperator\" BEGIN SELECT RAISE(ABORT, "
      "'no'); END;");
  EXPECT_EQ(h_.Call("DeleteOperator", Body({{"id", cashier}})).code, 16);
  Exec("DROP TRIGGER \"keep\"");
  EXPECT_EQ(h_.Call("DeleteOperator", Body({{"id", std::to_string(cashier)}})).code, 0);
  EXPECT_EQ(h_.Call("DeleteOperator", Body({{"id", foreign}}), kSecondAdminPin).code, 0);
}

// The stored operators of role 1.
std::size_t Administrators() {
  auto connection = NewFDConnection(kKorvaneDBConnection);
  std::size_t n = 0;
  for (const auto& o : DBObjectListLoad(connection, CashRegisterOperatorTableName.Get(), true))
    n += o.at("role").to_number<int>() == 1;
  return n;
}

// The service always keeps an administrator: without one nobody manages the registers and
// operators, and a restart makes none while the default administrator's PIN is held.
TEST_F(OperatorEndpointsTest, TheLastAdministratorIsNeverDemotedNorDeleted) {
  const std::string demote_self = Body({{"id", 1}, {"access_pin", "5824"}, {"role", 3}});
  const TAnswer demoted = h_.Call("SaveOperator", demote_self);
  EXPECT_EQ(demoted.code, 15) << demoted;
  EXPECT_EQ(h_.Call("DeleteOperator", Body({{"id", 1}})).code, 15);
  EXPECT_EQ(StoredOperator(1).at("role"), json::value(1));

  // With a second one, the first may step down; then the second is the last.
  const std::int64_t second = SaveOperator(kSecondAdminPin, lrAdministrator);
  ASSERT_EQ(h_.Call("SaveOperator", demote_self).code, 0);
  const TAnswer second_demoted =
      h_.Call("SaveOperator", Body({{"id", second}, {"access_pin", kSecondAdminPin}, {"role", 2}}),
              kSecondAdminPin);
  EXPECT_EQ(second_demoted.code, 15) << second_demoted;
  EXPECT_EQ(h_.Call("DeleteOperator", Body({{"id", second}}), kSecondAdminPin).code, 15);
  EXPECT_EQ(h_.Call("GetKKMList", "{}", kSecondAdminPin).code, 0);
  EXPECT_EQ(Administrators(), 1u);

  // Two demotions at once that together would leave none: one of them passes.
  const auto promote_both = [this] {
    Exec(
        "UPDATE \"TKKMOperator\" SET \"Object\" = replace(\"Object\", '\"role\":3', '\"role\":1')");
  };
  promote_both();
  const auto demote = [this](std::int64_t id, std::string_view pin) {
    return std::async(std::launch::async, [this, id, pin] {
      return h_.Call("SaveOperator", Body({{"id", id}, {"access_pin", pin}, {"role", 3}}), pin)
          .code;
    });
  };
  auto a = demote(1, kAdminPin), b = demote(second, kSecondAdminPin);
  const std::int64_t both[] = {a.get(), b.get()};
  EXPECT_EQ(std::count(std::begin(both), std::end(both), 0), 1) << both[0] << " " << both[1];
  EXPECT_EQ(Administrators(), 1u);

  // A deletion that waits for a register while its caller steps down is judged on the operators
  // as they are when it writes.
  promote_both();
  const std::int64_t reg = SavedID(1001);
  ASSERT_EQ(h_.Call("SaveOperator", Body({{"id", second},
                                          {"access_pin", kSecondAdminPin},
                                          {"role", 1},
                                          {"bindings", {reg}}}))
                .code,
            0);
  std::future<std::int64_t> deleted;
  {
    TKKMHold held = h_.Service().GetKKM(1, 1001);
    deleted = std::async(std::launch::async, [this, second] {
      return h_.Call("DeleteOperator", Body({{"id", second}})).code;
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!h_.Service().IsKKMWaitedFor(1001) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(h_.Call("SaveOperator", demote_self).code, 0);
    held.Release(false);
  }
  EXPECT_EQ(deleted.get(), 15);
  EXPECT_EQ(Administrators(), 1u);
}

struct TSaveRow {
  std::string name;
  std::string body;
  std::int64_t code;
  int status;
};

void PrintTo(const TSaveRow& row, std::ostream* os) {
  *os << row.name;
}

class SaveOperatorFailureTest : public EndpointTest,
                                public ::testing::WithParamInterface<TSaveRow> {};

TEST_P(SaveOperatorFailureTest, IsRefusedWithItsCodeAndStoresNothing) {
  SaveOperator(kCashierPin, lrCashier);
  const std::size_t before = h_.Call("GetOperatorList", "{}").data.as_array().size();
  const TAnswer a = h_.Call("SaveOperator", GetParam().body);
  EXPECT_EQ(a.code, GetParam().code) << a;
  EXPECT_EQ(a.status, GetParam().status) << a;
  EXPECT_EQ(h_.Call("GetOperatorList", "{}").data.as_array().size(), before);
}

INSTANTIATE_TEST_SUITE_P(
    EveryCode, SaveOperatorFailureTest,
    ::testing::Values(TSaveRow{"NotJson", R"({"role": 3,)", 2, 400},
                      TSaveRow{"NotTheModel", R"({"role": 3, "access_pin": 1234})", 73, 500},
                      TSaveRow{"BindingsNotNumbers",
                               R"({"role": 3, "access_pin": "1234", "bindings": "1"})", 73, 500},
                      TSaveRow{"RoleZero", R"({"role": 0, "access_pin": "1234"})", 2, 400},
                      TSaveRow{"RoleFour", R"({"role": 4, "access_pin": "1234"})", 2, 400},
                      TSaveRow{"PinTooShort", R"({"role": 3, "access_pin": "123"})", 11, 400},
                      TSaveRow{"PinNotANumber", R"({"role": 3, "access_pin": "12a4"})", 11, 400},
                      TSaveRow{"PinMinusOne", R"({"role": 3, "access_pin": "-0001"})", 11, 400},
                      TSaveRow{"PinTaken", R"({"role": 3, "access_pin": "1111"})", 12, 500},
                      TSaveRow{"PinOfTheAdministrator", R"({"role": 1, "access_pin": "5824"})", 12,
                               500}),
    [](const auto& info) { return info.param.name; });

TEST_F(OperatorEndpointsTest, StorageFailuresAndRegistersThatCannotBeTaken) {
  const std::int64_t reg = SavedID(1001);
  const std::int64_t cashier = SaveOperator(kCashierPin, lrCashier);
  // A row that cannot be read makes the operators table unreadable.
  Exec("INSERT INTO \"TKKMOperator\" (\"Object\") VALUES ('[1]')");
  EXPECT_EQ(h_.Call("SaveOperator", R"({"role": 3, "access_pin": "1234"})").code, 19);
  EXPECT_EQ(h_.Call("DeleteOperator", Body({{"id", cashier}})).code, 19);
  Exec("DELETE FROM \"TKKMOperator\" WHERE \"Object\" = '[1]'");
  // The row is not stored.
  Exec(
      "CREATE TRIGGER \"keep\" BEFORE INSERT ON \"TKKMOperator\" BEGIN SELECT RAISE(ABORT, "
      "'no'); END;");
  EXPECT_EQ(h_.Call("SaveOperator", R"({"role": 3, "access_pin": "1234"})").code, 13);
  Exec("DROP TRIGGER \"keep\"");
  // A register to update stays taken.
  h_.Service().exclusive_use_limits.busy_limit = std::chrono::seconds(1);
  const std::string fresh = Body({{"access_pin", "5151"}, {"role", 3}, {"bindings", {reg}}});
  {
    TKKMHold held = h_.Service().GetKKM(1, 1001);
    const std::string body =
        Body({{"id", cashier}, {"access_pin", "1111"}, {"role", 3}, {"bindings", {reg}}});
    EXPECT_EQ(h_.Call("SaveOperator", body).code, 69);
    // A new operator bound to it is not stored either.
    EXPECT_EQ(h_.Call("SaveOperator", fresh).code, 69);
    EXPECT_EQ(h_.Call("GetOperatorList", "{}").data.as_array().size(), 2u);
    held.Release(false);
  }
  EXPECT_TRUE(Bindings(StoredOperator(cashier)).empty());
  // Its retry is saved, not refused as a PIN in use; then its deletion waits for the register
  // in vain and leaves the operator and the register as they were.
  const TAnswer retried = h_.Call("SaveOperator", fresh);
  ASSERT_EQ(retried.code, 0) << retried;
  const std::int64_t bound = retried.data.at("id").to_number<std::int64_t>();
  {
    TKKMHold held = h_.Service().GetKKM(1, 1001);
    EXPECT_EQ(h_.Call("DeleteOperator", Body({{"id", bound}})).code, 69);
    held.Release(false);
  }
  EXPECT_EQ(Bindings(StoredOperator(bound)), json::array{reg});
  EXPECT_EQ(Bindings(h_.Call("GetKKMList", "{}").data.as_array()[0]), json::array{bound});
  ASSERT_EQ(h_.Call("DeleteOperator", Body({{"id", bound}})).code, 0);
  // A register to update is gone: a stored row that names no OFD register.
  ASSERT_EQ(
      h_.Call("SaveOperator",
              Body({{"id", cashier}, {"access_pin", "1111"}, {"role", 3}, {"bindings", {reg}}}))
          .code,
      0);
  Exec("INSERT INTO \"TKKMObject\" (\"Object\") VALUES ('{\"ofd_id\":0,\"bindings\":[" +
       std::to_string(cashier) + "]}')");
  EXPECT_EQ(h_.Call("DeleteOperator", Body({{"id", cashier}})).code, 17);
}

// Administrator B sweeps PINs through its own probe operator: 200 says a PIN is free, 12 that
// somebody (the other administrator's cashier) holds it. Every PIN set is a PIN check of B's
// address and of B, whatever it answers: once the address is in penalty each probe waits its
// turn, the hit as long as a miss.
TEST_F(OperatorEndpointsTest, SettingAPinIsAPinCheckWhateverItAnswers) {
  SaveOperator(kCashierPin, lrCashier);
  const std::int64_t b = SaveOperator(kSecondAdminPin, lrAdministrator);
  const std::int64_t probe = SaveOperator("3000", lrCashier, {}, kSecondAdminPin);
  TPinPenalty& penalty = h_.Service().pin_penalty;
  std::atomic<int> turns{0};
  penalty.wait_until = [&](std::chrono::steady_clock::time_point) { ++turns; };
  const std::string address = "127.0.0.1";
  std::map<std::int64_t, int> answers;
  bool hit_slowed = false;
  for (int pin = 1100; pin < 1120; ++pin) {
    const bool slowed = penalty.InPenalty(address);
    const int before = turns;
    const TAnswer a = h_.Call(
        "SaveOperator", Body({{"id", probe}, {"access_pin", std::to_string(pin)}, {"role", 3}}),
        kSecondAdminPin);
    ++answers[a.code];
    if (a.code == 12) hit_slowed = slowed;
    // In penalty, its caller's check and the PIN it sets wait a turn each.
    EXPECT_EQ(turns - before, slowed ? 2 : 0) << pin << " " << a;
  }
  EXPECT_EQ(answers, (std::map<std::int64_t, int>{{0, 19}, {12, 1}}));
  EXPECT_TRUE(hit_slowed);
  EXPECT_TRUE(penalty.InPenalty(OperatorPenaltyKey(b)));
  EXPECT_FALSE(penalty.InPenalty(OperatorPenaltyKey(1)));
  // A save that keeps the operator's PIN sets none: only its caller's check waits.
  const int before = turns;
  EXPECT_EQ(h_.Call("SaveOperator", Body({{"id", probe}, {"access_pin", "1119"}, {"role", 3}}),
                    kSecondAdminPin)
                .code,
            0);
  EXPECT_EQ(turns - before, 1);
}

// The wait of the PIN check comes before the save takes any register: a register it would bind
// stays free for sales while the save waits, also for one that is then refused with 12.
TEST_F(OperatorEndpointsTest, ASaveWaitsItsPinTurnBeforeTakingRegisters) {
  const std::int64_t reg = SavedID(1001);
  SaveOperator(kCashierPin, lrCashier);
  TPinPenalty& penalty = h_.Service().pin_penalty;
  penalty.service_wrong_limit = 0;
  const std::string keys[] = {"127.0.0.1"};
  for (int i = 0; i < kPinPenaltyWrongLimit; ++i) penalty.Counted(keys);
  h_.Service().exclusive_use_limits.busy_limit = std::chrono::seconds(1);
  std::atomic<int> waits{0}, register_free{0};
  penalty.wait_until = [&](std::chrono::steady_clock::time_point) {
    ++waits;
    try {
      TKKMHold held = h_.Service().GetKKM(77, 1001);
      held.Release(false);
      ++register_free;
    } catch (const std::exception&) {
    }
  };
  const TAnswer a =
      h_.Call("SaveOperator", Body({{"access_pin", "1111"}, {"role", 3}, {"bindings", {reg}}}));
  EXPECT_EQ(a.code, 12) << a;
  EXPECT_EQ(waits, 2);  // its caller's check and the PIN it sets
  EXPECT_EQ(register_free, 2);
  EXPECT_TRUE(Bindings(h_.Call("GetKKMList", "{}").data.as_array()[0]).empty());
}

}  // namespace
}  // namespace korvane::service_test
