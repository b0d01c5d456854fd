// Administrators, cashiers and PINs over the built binary: who owns what after a self-save or a
// deletion, which operators a register may be bound to, how a guessing address is slowed without
// refusing a right PIN, and the start's refusal of an unusable administrator PIN.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>

#include "tests/e2e/e2e_service.h"

namespace korvane::e2e {
namespace {

namespace json = boost::json;

std::int64_t Id(const TAnswer& a, std::string_view key) {
  return a.data.is_object() && a.data.as_object().contains(key)
             ? a.data.at(key).to_number<std::int64_t>()
             : 0;
}

std::string Sale(std::uint32_t ofd_id) {
  return Body({{"kkm_ofd_id", ofd_id},
               {"operation", 2},
               {"items",
                {{{"type", 1},
                  {"commodity",
                   {{"name", "Bread"},
                    {"section_code", "1"},
                    {"measure_unit_code", "796"},
                    {"quantity", 1},
                    {"price", 150},
                    {"sum", 150}}}}}},
               {"payments", {{{"type", 0}, {"sum", 200}}}}});
}

class OperatorAccess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_.Start()) << svc_.Process().Stdout(); }

  TAnswer SaveOperator(json::object body, std::string_view caller = kAdminPin) {
    if (!body.contains("name")) body["name"] = "Op";
    return svc_.Call("SaveOperator", Body(body), caller);
  }
  std::int64_t NewOperator(std::string_view pin, int role, json::array bindings = {},
                           std::string_view caller = kAdminPin) {
    const TAnswer a =
        SaveOperator({{"access_pin", pin}, {"role", role}, {"bindings", bindings}}, caller);
    EXPECT_EQ(a.code, 0) << a;
    return Id(a, "id");
  }
  TAnswer SaveKKM(std::uint32_t ofd_id, std::string_view caller, json::object extra = {}) {
    json::object body{{"ofd_id", ofd_id}, {"ofd_uid", kFakeOfdUid}};
    for (auto& [k, v] : extra) body[k] = v;
    return svc_.Call("SaveKKM", Body(body), caller);
  }
  // The stored operator as its owner lists it (an empty object when the caller does not list it).
  json::object Listed(std::int64_t id, std::string_view caller = kAdminPin) {
    const TAnswer a = svc_.Call("GetOperatorList", "{}", caller);
    if (a.data.is_array())
      for (const auto& o : a.data.as_array())
        if (o.at("ID").to_number<std::int64_t>() == id) return o.as_object();
    return {};
  }
  std::vector<std::int64_t> Registers(std::string_view caller) {
    std::vector<std::int64_t> ids;
    const TAnswer a = svc_.Call("GetKKMList", "{}", caller);
    if (a.data.is_array())
      for (const auto& r : a.data.as_array()) ids.push_back(r.at("ofd_id").to_number<std::int64_t>());
    return ids;
  }

  TE2eDatabase db_{TDbKind::kSQLite, "access"};
  TE2eOfd ofd_;
  TE2eService svc_{"access", db_, ofd_.Port()};
};

TEST_F(OperatorAccess, AnOperatorThatSavesItselfStaysWithItsOwner) {
  // A sub-administrator changes its own PIN, another demotes itself to a cashier: the
  // administrator that made them still lists, resets and deletes them.
  const std::int64_t shop = NewOperator("2222", 1);
  const std::int64_t demoted = NewOperator("3333", 1);
  ASSERT_EQ(SaveOperator({{"id", shop}, {"access_pin", "2223"}, {"role", 1}}, "2222").code, 0);
  ASSERT_EQ(SaveOperator({{"id", demoted}, {"access_pin", "3333"}, {"role", 3}}, "3333").code, 0);
  for (const std::int64_t id : {shop, demoted}) {
    const json::object listed = Listed(id);
    ASSERT_FALSE(listed.empty()) << id;
    EXPECT_EQ(listed.at("owner_id"), json::value(1)) << id;
  }
  const TAnswer reset = SaveOperator({{"id", shop}, {"access_pin", "2224"}, {"role", 1}});
  EXPECT_EQ(reset.code, 0) << reset;
  EXPECT_EQ(Id(reset, "owner_id"), 1);
  EXPECT_EQ(SaveOperator({{"id", demoted}, {"access_pin", "3333"}, {"role", 1}}).code, 0);
  EXPECT_EQ(svc_.Call("GetOfdList", "{}", "3333").code, 0);  // an administrator again
  EXPECT_EQ(svc_.Call("DeleteOperator", Body({{"id", shop}})).code, 0);
}

TEST_F(OperatorAccess, DeletingAnAdministratorPassesWhatItOwnedToTheCaller) {
  const std::int64_t temp = NewOperator("2222", 1);
  const TAnswer reg = SaveKKM(7001, "2222");
  ASSERT_EQ(reg.code, 0) << reg;
  const std::int64_t reg_id = Id(reg, "ID");
  const std::int64_t cashier = NewOperator("4444", 3, {reg_id}, "2222");
  ASSERT_EQ(svc_.Call("DeleteOperator", Body({{"id", temp}})).code, 0);

  // The register and the cashier are the caller's now: it changes, lists and deletes them.
  EXPECT_EQ(Registers(kAdminPin), (std::vector<std::int64_t>{7001}));
  const TAnswer changed = SaveKKM(7001, kAdminPin, {{"local_name", "Till 1"}, {"bindings", {cashier}}});
  EXPECT_EQ(changed.code, 0) << changed;
  EXPECT_EQ(Listed(cashier).at("owner_id"), json::value(1));
  EXPECT_EQ(SaveOperator({{"id", cashier}, {"access_pin", "4445"}, {"role", 3},
                          {"bindings", {reg_id}}})
                .code,
            0);
  const TAnswer sale = svc_.Call("TradeOperation", Sale(7001), "4445");
  EXPECT_EQ(sale.code, 0) << sale;
  const std::string logs = svc_.Process().AllLogs();
  EXPECT_NE(logs.find("DeleteOperator: operator " + std::to_string(temp) +
                      " deleted; its registers [7001] and operators [" + std::to_string(cashier) +
                      "] now belong to operator 1"),
            std::string::npos)
      << logs;
  EXPECT_EQ(svc_.Call("DeleteOperator", Body({{"id", cashier}})).code, 0);
}

TEST_F(OperatorAccess, SaveKKMBindsOnlyOperatorsTheCallerOwns) {
  NewOperator("2222", 1);
  const std::int64_t foreign = NewOperator("6666", 3, {}, "2222");
  const std::int64_t own = NewOperator("4444", 3);
  // A new register with a foreign cashier is not stored; an existing one keeps its bindings.
  const TAnswer fresh = SaveKKM(7002, kAdminPin, {{"bindings", {own, foreign}}});
  EXPECT_EQ(fresh.code, 15) << fresh;
  EXPECT_TRUE(Registers(kAdminPin).empty());
  ASSERT_EQ(SaveKKM(7003, kAdminPin, {{"bindings", {own}}}).code, 0);
  const TAnswer existing = SaveKKM(7003, kAdminPin, {{"bindings", {own, foreign}}});
  EXPECT_EQ(existing.code, 15) << existing;
  EXPECT_EQ(existing.status, 400);
  EXPECT_TRUE(Registers("6666").empty());
  EXPECT_TRUE(Listed(foreign, "2222").at("bindings").as_array().empty());
  EXPECT_NE(svc_.Call("TradeOperation", Sale(7003), "6666").code, 0);
  EXPECT_EQ(Registers("4444"), (std::vector<std::int64_t>{7003}));
}

TEST_F(OperatorAccess, SaveOperatorIsNoPinOracle) {
  // A probe bound to a register the caller may not bind is refused for that, whatever its PIN.
  NewOperator("2222", 1);
  const TAnswer rival = SaveKKM(7004, "2222");
  ASSERT_EQ(rival.code, 0) << rival;
  const std::int64_t rival_id = Id(rival, "ID");
  NewOperator("6666", 3, {rival_id}, "2222");
  for (const char* pin : {"6666", "6667"})
    EXPECT_EQ(SaveOperator({{"access_pin", pin}, {"role", 3}, {"bindings", {rival_id}}}).code, 71)
        << pin;
  // A PIN in use, probed again and again, counts like wrong PINs: the address is slowed.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(SaveOperator({{"access_pin", "6666"}, {"role", 3}}).code, 12);
  EXPECT_TRUE(WaitUntil([&] {
    return svc_.Process().AllLogs().find("WARNING! PIN guessing from 127.0.0.1") !=
           std::string::npos;
  }));
}

TEST_F(OperatorAccess, AnAddressInPenaltyIsSlowedButEveryRightPinIsServed) {
  ASSERT_EQ(NewOperator("4444", 3), 2);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(svc_.Call("GetKKMList", "{}", "9999").code, 5);
  // Six tills behind the same address at once, all with the right PIN.
  std::vector<std::future<TAnswer>> calls;
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      return svc_.Call("GetKKMList", "{}", i % 2 ? kAdminPin : "4444");
    }));
  for (auto& c : calls) {
    const TAnswer a = c.get();
    EXPECT_EQ(a.status, 200) << a;
    EXPECT_EQ(a.code, 0) << a;
  }
  EXPECT_EQ(svc_.Call("GetKKMList", "{}", "9998").code, 5);  // a wrong one is still wrong
}

TEST_F(OperatorAccess, ConcurrentRequestsWithoutADateHeaderHaveTheirOwnLogIds) {
  std::vector<std::future<TAnswer>> calls;
  for (int i = 0; i < 2; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return svc_.Call("GetKKMList", "{}"); }));
  for (auto& c : calls) ASSERT_EQ(c.get().code, 0);
  svc_.Stop();
  const std::string logs = svc_.Process().AllLogs();
  const std::regex arrival(R"(\[(\d+)\] \[POST\] http://[^/]*/GetKKMList, RemoteIP)");
  std::set<std::string> ids;
  int arrivals = 0;
  for (auto it = std::sregex_iterator(logs.begin(), logs.end(), arrival);
       it != std::sregex_iterator(); ++it, ++arrivals)
    ids.insert((*it)[1].str());
  EXPECT_EQ(arrivals, 2) << logs;
  EXPECT_EQ(ids.size(), 2u) << logs;
  EXPECT_EQ(ids.count(std::to_string(2209161600000LL)), 0u);
}

// No administrator stored and a PIN that cannot be one: the start fails and says why.
TEST(OperatorAccessStart, AnInvalidAdministratorPinFailsTheFirstStart) {
  for (const char* pin : {"12a4", "123", "123456789"}) {
    TKorvaneProcess p(std::string("adminpin") + pin);
    std::ofstream(p.Dir() / "Korvane.conf")
        << "{\"http_port\": " << FreePort()
        << R"(, "log_level_to_file": 2, "log_level_to_screen": 0, "db_driver": "SQLite"})";
    p.SetEnv("KORVANE_ADMIN_PIN", pin);
    p.Start();
    EXPECT_EQ(p.WaitExit(), 1) << pin;
    const std::string out = p.Stdout();
    EXPECT_NE(out.find("KORVANE_ADMIN_PIN must be a PIN of 4 to 8 digits"), std::string::npos)
        << pin << ": " << out;
    EXPECT_EQ(out.find("Service started:"), std::string::npos) << pin;
  }
}

}  // namespace
}  // namespace korvane::e2e
