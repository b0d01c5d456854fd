// Operators: the PIN rule, binding lists, storage, the caller's lookup and the default
// administrator, on the service's own SQLite database.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "service/testing/service_core.h"

namespace korvane {
namespace {

using namespace service_test;

TEST(CheckPin, Cases) {
  struct {
    const char* pin;
    bool ok;
  } cases[] = {
      {"123", false},   {"123456789", false}, {"1234", true},  {"12345678", true}, {"0000", true},
      {"12a4", false},  {"-0001", false},     {"-001", false}, {"-1234", true},    {"$1A2B", true},
      {"0x1F2E", true}, {" 123", true},       {"123 ", false}, {"$FFFFFFF", true}, {"    ", false},
      {"+000", true},   {"99999999", true},   {"$", false},    {"0x", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckPin(c.pin), c.ok) << c.pin;
}

TEST(BindingsHelper, SortAsTheTableSays) {
  struct {
    TBindings list, add, exclude, expected;
    bool changed;
  } cases[] = {
      {{5}, {5}, {}, {5}, true},
      {{9, 7, 7, 1}, {}, {7}, {1, 9}, true},
      {{3, 1, 2}, {}, {}, {3, 1, 2}, false},
      {{3, 1, 3}, {}, {}, {1, 3}, true},
      {{}, {}, {}, {}, false},
      {{4, 2}, {8, 2}, {4}, {2, 8}, true},
  };
  for (auto& c : cases) {
    TBindings list = c.list;
    EXPECT_EQ(TBindingsHelper::Sort(list, c.add, c.exclude), c.changed);
    EXPECT_EQ(list, c.expected);
  }
  TBindings list{1, 2, 1, 3};
  TBindingsHelper::Add(list, 2);
  TBindingsHelper::Add(list, 4);
  TBindingsHelper::Delete(list, 1);
  EXPECT_EQ(list, (TBindings{3, 2, 4}));  // {1, 2, 1, 3, 4}: each 1 replaced by the last
  EXPECT_EQ(TBindingsHelper::Length(list), 3);
}

TEST(CheckOperators, SamePinOnlyForTheSameOperator) {
  TCashRegisterOperator a, b;
  a.id = 1, a.access_pin = "0x1f2e";
  b.id = 1, b.access_pin = "0x1f2e";
  EXPECT_TRUE(CheckOperators(a, b));  // an operator keeps its own PIN
  b.id = 2;
  EXPECT_FALSE(CheckOperators(a, b));
  // The lookup ignores letter case, so these would be one access string.
  b.access_pin = "0X1F2E";
  EXPECT_FALSE(CheckOperators(a, b));
  b.access_pin = "0x1f2f";
  EXPECT_TRUE(CheckOperators(a, b));
  EXPECT_TRUE(CheckOwner(7, 7));
  EXPECT_FALSE(CheckOwner(7, 8));
}

class OperatorsTest : public ServiceTest {};

TEST_F(OperatorsTest, SaveUpdateDeleteAndGetByField) {
  TCashRegisterOperator op = StoreOperator("4711", lrCashier, "Anna");
  ASSERT_GT(op.id, 0);
  op.email = "anna@example.com";
  op.bindings = {3, 5000000000};
  auto conn = NewFDConnection(kKorvaneDBConnection);
  ASSERT_TRUE(Save(op, conn, false));  // id set: an update of the same row

  TCashRegisterOperator read;
  EXPECT_TRUE(GetByField(read, conn, "ACCESS_PIN", "4711", false));
  EXPECT_EQ(read.id, op.id);
  EXPECT_EQ(read.email, "anna@example.com");
  EXPECT_EQ(read.bindings, op.bindings);
  EXPECT_TRUE(GetByField(read, conn, "role", "3", false));
  EXPECT_FALSE(GetByField(read, conn, "name", "Nobody", false));
  EXPECT_EQ(read.id, 0);
  EXPECT_FALSE(GetByField(read, conn, "no_such_key", "", false));

  ASSERT_TRUE(Delete(op, conn, true));
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(Service().OperatorByAccessString("4711").id, 0);
}

TEST_F(OperatorsTest, LookupSeesEveryChangeAtTheNextRequest) {
  const TCashRegisterOperator admin = StoreOperator("0x1f2e", lrAdministrator);
  StoreOperator("", lrAdministrator, "Blank");
  auto& s = Service();
  EXPECT_EQ(s.OperatorByAccessString("0X1F2E").id, admin.id);  // letter case ignored
  EXPECT_EQ(s.GetOperatorRole("0x1f2e"), lrAdministrator);
  // An empty access string proves nothing, even with an operator stored without a PIN.
  EXPECT_EQ(s.OperatorByAccessString("").id, 0);
  EXPECT_EQ(s.GetOperatorRole(""), lrUnknown);

  // Another instance changes the row behind the lookup's back: role, then PIN.
  auto conn = NewFDConnection(kKorvaneDBConnection);
  TCashRegisterOperator changed = admin;
  changed.role = lrCashier;
  ASSERT_TRUE(Update(changed, conn, false));
  EXPECT_EQ(s.GetOperatorRole("0x1f2e"), lrCashier);
  changed.access_pin = "2222";
  ASSERT_TRUE(Update(changed, conn, false));
  EXPECT_EQ(s.OperatorByAccessString("0x1f2e").id, 0);
  EXPECT_EQ(s.OperatorByAccessString("2222").id, admin.id);
  // A new operator stored elsewhere is found too.
  const TCashRegisterOperator fresh = StoreOperator("3333", lrSeniorCashier);
  EXPECT_EQ(s.OperatorByAccessString("3333").id, fresh.id);
}

TEST_F(OperatorsTest, PinsAreUniqueAsTheLookupComparesThem) {
  StoreOperator("0xab12", lrCashier);
  auto conn = NewFDConnection(kKorvaneDBConnection);
  TCashRegisterOperator other;
  other.access_pin = "0XAB12";
  other.role = lrCashier;
  EXPECT_EQ(SaveOperatorUnique(other, conn), TSaveOperatorResult::pin_taken);

  // Many concurrent saves of one PIN: exactly one passes.
  std::atomic<int> saved{0};
  std::vector<std::thread> threads;
  std::latch start(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto c = NewFDConnection(kKorvaneDBConnection);
      c->Open();
      start.arrive_and_wait();
      TCashRegisterOperator op;
      op.access_pin = i % 2 ? "0xcd34" : "0XCD34";
      op.role = lrCashier;
      if (SaveOperatorUnique(op, c) == TSaveOperatorResult::saved) ++saved;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(saved, 1);
}

TEST_F(OperatorsTest, TheLastAdministratorKeepsItsRoleAgainstConcurrentDemotions) {
  // Eight administrators demote themselves at once: the last one is refused.
  std::vector<TCashRegisterOperator> admins;
  for (int i = 0; i < 8; ++i)
    admins.push_back(StoreOperator(std::to_string(7000 + i), lrAdministrator));
  std::vector<TSaveOperatorResult> results(admins.size());
  std::vector<std::thread> threads;
  std::latch start(static_cast<std::ptrdiff_t>(admins.size()));
  for (std::size_t i = 0; i < admins.size(); ++i)
    threads.emplace_back([&, i] {
      auto c = NewFDConnection(kKorvaneDBConnection);
      c->Open();
      TCashRegisterOperator op = admins[i];
      op.role = lrCashier;
      start.arrive_and_wait();
      results[i] = SaveOperatorUnique(op, c);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(results.begin(), results.end(), TSaveOperatorResult::saved), 7);
  EXPECT_EQ(std::count(results.begin(), results.end(), TSaveOperatorResult::last_administrator), 1);
  auto conn = NewFDConnection(kKorvaneDBConnection);
  const boost::json::array stored =
      DBObjectListLoad(conn, CashRegisterOperatorTableName.Get(), true);
  const auto kept =
      std::find(results.begin(), results.end(), TSaveOperatorResult::last_administrator);
  EXPECT_TRUE(IsLastAdministrator(stored, admins[kept - results.begin()].id));
}

TEST_F(OperatorsTest, DefaultAdministrator) {
  ::setenv("KORVANE_ADMIN_PIN", "6071", 1);
  std::vector<std::string> lines;
  const auto log = [&](const std::string& line, bool) { lines.push_back(line); };
  const auto admins = [] {
    auto conn = NewFDConnection(kKorvaneDBConnection);
    int n = 0;
    for (const auto& o : DBObjectListLoad(conn, CashRegisterOperatorTableName.Get(), true))
      n += o.at("role").to_number<int>() == 1;
    return n;
  };
  auto conn = NewFDConnection(kKorvaneDBConnection);

  // A fresh database gets one, with the setting's PIN; a second start adds none.
  CheckDefaultAdministrator(conn, log);
  TCashRegisterOperator admin = Service().OperatorByAccessString("6071");
  EXPECT_EQ(admin.name, "Administrator");
  EXPECT_EQ(admin.role, lrAdministrator);
  EXPECT_EQ(admin.owner_id, 0);
  CheckDefaultAdministrator(conn, log);
  EXPECT_EQ(admins(), 1);

  // An administrator of any name counts.
  ASSERT_TRUE(Delete(admin, conn, false));
  StoreOperator("1111", lrAdministrator, "Boss");
  CheckDefaultAdministrator(conn, log);
  EXPECT_EQ(admins(), 1);

  // A read that fails (a damaged row) must not make a second administrator.
  Exec("INSERT INTO `TKKMOperator` (`Object`) VALUES ('not json')");
  CheckDefaultAdministrator(conn, log);
  Exec("DELETE FROM `TKKMOperator` WHERE `Object` = 'not json'");
  EXPECT_EQ(admins(), 1);

  // No administrator, but the PIN is someone else's: none is made with it.
  Exec("DELETE FROM `TKKMOperator`");
  StoreOperator("6071", lrCashier);
  EXPECT_NE(CheckDefaultAdministrator(conn, log), "");
  EXPECT_EQ(admins(), 0);
  EXPECT_EQ(Service().GetOperatorRole("6071"), lrCashier);

  for (const auto& line : lines) EXPECT_EQ(line.find("6071"), std::string::npos) << line;
  ::unsetenv("KORVANE_ADMIN_PIN");
}

// A start that must make the default administrator and cannot: it fails, and stderr names the
// setting whatever the console's log level.
TEST_F(OperatorsTest, AStartThatCannotMakeTheDefaultAdministratorFails) {
  struct {
    const char* pin;
    bool held;  // a cashier holds the PIN already
    const char* says;
  } cases[] = {
      {"6071", true, "KORVANE_ADMIN_PIN is held by another operator"},
      {"-123", false, "KORVANE_ADMIN_PIN must be a PIN of 4 to 8 digits"},
      {"$1F2", false, "KORVANE_ADMIN_PIN must be a PIN of 4 to 8 digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    Exec("DELETE FROM `TKKMOperator`");
    if (c.held) StoreOperator(c.pin, lrCashier);
    ::setenv("KORVANE_ADMIN_PIN", c.pin, 1);
    ::testing::internal::CaptureStderr();
    const bool started = Service().Start();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(started);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    auto conn = NewFDConnection(kKorvaneDBConnection);
    TCashRegisterOperator admin;
    EXPECT_FALSE(GetByField(admin, conn, "role", "1", true));
  }
  ::unsetenv("KORVANE_ADMIN_PIN");
}

}  // namespace
}  // namespace korvane
