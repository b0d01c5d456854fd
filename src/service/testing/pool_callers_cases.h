// More callers at once than the database pool holds, on every endpoint that works in the
// database: no call may wait for a pooled connection while it holds one, or a pool lent out to
// such callers waits until its deadline and each of them answers 19. The pool is shrunk to a few
// connections with a short deadline once the service runs, so that a wait that closes on itself
// fails within seconds. Included by pool_callers_test.cpp (SQLite) and pool_callers_dbtest.cpp
// (PostgreSQL).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/db/db_helpers.h"
#include "foundation/testing/db_servers.h"
#include "service/testing/http_service.h"
#include "service/testing/server_service.h"

namespace korvane::service_test {

struct TPoolBackend {
  std::string name;
  std::string server;  // "PG"; empty for SQLite
};

inline void PrintTo(const TPoolBackend& b, std::ostream* os) {
  *os << b.name;
}

class PoolCallersTest : public ::testing::TestWithParam<TPoolBackend> {
 protected:
  static constexpr std::size_t kPoolSize = 3;
  static constexpr int kCallers = 3 * static_cast<int>(kPoolSize);

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartServiceOn(GetParam().server, server_, h_));
    // The operators made below set PINs, each counted as a PIN check of the caller.
    h_->Service().pin_penalty.delay = std::chrono::milliseconds(1);
  }

  void TearDown() override {
    h_.reset();
    if (server_) DropServiceTables(GetParam().server);
  }


  // The service's definition again with a pool of `size` and a deadline of `wait`; connections
  // made from now on take their sessions from it.
  static void ShrinkPool(std::size_t size, std::chrono::milliseconds wait) {
    TDBConnectionDef def = FindConnectionDefPool(kKorvaneDBConnection)->Def();
    def.PoolMaximumItems = size;
    def.PoolWaitTimeout = wait;
    RegisterConnectionDef(std::move(def));
  }

  TAnswer Call(std::string_view name, const boost::json::object& body) {
    return h_->Call(name, Body(body));
  }
  // An answer's data as an object (empty when it is none).
  static boost::json::object Data(const TAnswer& a) {
    return a.data.is_object() ? a.data.as_object() : boost::json::object{};
  }

  std::optional<test_servers::TServer> server_;
  std::optional<TServiceHarness> h_;
};

// What each caller works on: a register with a document, a register to delete, two operators
// bound to its register (one to change, one to delete).
struct TCallerData {
  std::int64_t ofd_id = 0, reg_id = 0, spare_ofd_id = 0;
  std::int64_t op_id = 0, doomed_op_id = 0;
  std::string op_pin;
  std::int64_t row_id = 0, shift = 0, document = 0;
};

TEST_P(PoolCallersTest, EveryEndpointServesMoreCallersThanThePoolHolds) {
  const boost::json::object sale{
      {"operation", 2},
      {"items", boost::json::array{boost::json::object{{"type", 1},
                                                       {"commodity",
                                                        {{"name", "Tea"},
                                                         {"section_code", "1"},
                                                         {"measure_unit_code", "796"},
                                                         {"quantity", 1},
                                                         {"price", 10},
                                                         {"sum", 10}}}}}},
      {"payments", boost::json::array{boost::json::object{{"type", 0}, {"sum", 10}}}}};
  std::vector<TCallerData> callers(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    TCallerData& c = callers[static_cast<std::size_t>(i)];
    c.ofd_id = 5001 + i;
    c.spare_ofd_id = 5101 + i;
    const TAnswer saved = Call("SaveKKM", {{"ofd_id", c.ofd_id}, {"ofd_uid", kFakeOfdUid}});
    ASSERT_EQ(saved.code, 0) << saved;
    c.reg_id = Data(saved).at("ID").to_number<std::int64_t>();
    ASSERT_EQ(Call("SaveKKM", {{"ofd_id", c.spare_ofd_id}, {"ofd_uid", kFakeOfdUid}}).code, 0);
    boost::json::object first_sale = sale;
    first_sale["kkm_ofd_id"] = c.ofd_id;
    const TAnswer sold = Call("TradeOperation", first_sale);
    ASSERT_EQ(sold.code, 0) << sold;
    const TAnswer list = Call("GetTransactionList", {{"kkm_ofd_id", c.ofd_id}});
    ASSERT_TRUE(list.data.is_array() && !list.data.as_array().empty()) << list;
    const auto& row = list.data.as_array().front().as_object();
    c.row_id = row.at("id").to_number<std::int64_t>();
    c.shift = row.at("fr_shift_number").to_number<std::int64_t>();
    c.document = row.at("shift_document_number").to_number<std::int64_t>();
    c.op_pin = std::to_string(3100 + i);
    for (std::int64_t* id : {&c.op_id, &c.doomed_op_id}) {
      const std::string pin = id == &c.op_id ? c.op_pin : std::to_string(3200 + i);
      const TAnswer op = Call("SaveOperator", {{"name", "Op"},
                                               {"access_pin", pin},
                                               {"role", 3},
                                               {"bindings", boost::json::array{c.reg_id}}});
      ASSERT_EQ(op.code, 0) << op;
      *id = Data(op).at("id").to_number<std::int64_t>();
    }
  }

  using TCall = std::function<TAnswer(const TCallerData&, int round)>;
  struct TCase {
    const char* endpoint;
    int rounds;
    TCall call;
    bool image = false;  // answered with a PNG, not an envelope
  };
  const auto on_register = [this](const char* endpoint, boost::json::object extra = {}) {
    return [this, endpoint, extra](const TCallerData& c, int) {
      boost::json::object body = extra;
      body["kkm_ofd_id"] = c.ofd_id;
      return Call(endpoint, body);
    };
  };
  const auto on_document = [this](const char* endpoint) {
    return [this, endpoint](const TCallerData& c, int) {
      return Call(endpoint, {{"kkm_ofd_id", c.ofd_id},
                             {"fr_shift_number", c.shift},
                             {"shift_document_number", c.document}});
    };
  };
  const TCase cases[] = {
      {"GetKKMList", 2, [this](const TCallerData&, int) { return Call("GetKKMList", {}); }},
      {"GetOperatorList", 2,
       [this](const TCallerData&, int) { return Call("GetOperatorList", {}); }},
      {"SaveKKM", 2,
       [this](const TCallerData& c, int round) {
         return Call("SaveKKM", {{"ofd_id", 5201 + 100 * round + (c.ofd_id - 5001)},
                                 {"ofd_uid", kFakeOfdUid}});
       }},
      {"SaveKKM of a stored register", 2,
       [this](const TCallerData& c, int round) {
         return Call("SaveKKM", {{"ofd_id", c.ofd_id},
                                 {"ofd_uid", kFakeOfdUid},
                                 {"local_name", "Till " + std::to_string(round)}});
       }},
      {"DeleteKKM", 1,
       [this](const TCallerData& c, int) {
         return Call("DeleteKKM", {{"ofd_id", c.spare_ofd_id}});
       }},
      {"SaveOperator", 2,
       [this](const TCallerData& c, int round) {
         // Unbound and bound again: each save takes the register.
         boost::json::array bindings;
         if (round % 2 == 1) bindings.push_back(c.reg_id);
         return Call("SaveOperator", {{"id", c.op_id},
                                      {"name", "Op"},
                                      {"access_pin", c.op_pin},
                                      {"role", 3},
                                      {"bindings", bindings}});
       }},
      {"DeleteOperator", 1,
       [this](const TCallerData& c, int) {
         return Call("DeleteOperator", {{"id", c.doomed_op_id}});
       }},
      {"MoneyPlacement", 2, on_register("MoneyPlacement", {{"operation", 0}, {"sum", 100}})},
      {"ZXReport", 2, on_register("ZXReport", {{"report_type", 1}})},
      {"TradeOperation", 2, on_register("TradeOperation", sale)},
      {"GetTransactionList", 2, on_register("GetTransactionList")},
      {"GetTransaction", 2,
       [this](const TCallerData& c, int) {
         return Call("GetTransaction", {{"kkm_ofd_id", c.ofd_id}, {"transaction_id", c.row_id}});
       }},
      {"GetDocument", 2, on_document("GetDocument")},
      {"GetDocumentImage", 1, on_document("GetDocumentImage"), true},
  };

  // Long enough for a slow (sanitized) run's fair waits; a wait that closes on itself still
  // reaches it.
  ShrinkPool(kPoolSize, std::chrono::milliseconds(10000));
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.endpoint);
    std::mutex m;
    std::vector<std::string> failed;
    std::latch start(kCallers);
    {
      std::vector<std::jthread> threads;
      for (const TCallerData& c : callers)
        threads.emplace_back([&, &c = c] {
          start.arrive_and_wait();
          for (int round = 0; round < test.rounds; ++round) {
            const TAnswer a = test.call(c, round);
            const bool ok = a.status == 200 && (test.image || a.code == 0);
            if (ok) continue;
            std::lock_guard lock(m);
            failed.push_back(std::to_string(a.status) + " " + a.body.substr(0, 200));
          }
        });
    }
    EXPECT_TRUE(failed.empty()) << failed.size() << " of " << kCallers * test.rounds
                                << " calls failed, the first: " << failed.front();
  }
}

}  // namespace korvane::service_test
