// The guard steps in their order, and where the caller's PIN is found.
#include <gtest/gtest.h>

#include <boost/describe.hpp>

#include "foundation/http/request_data.h"
#include "foundation/testing/forwarding_session.h"
#include "service/endpoints/request_guard.h"
#include "service/testing/service_core.h"

namespace korvane {

struct TGuardTestRequest {
  std::uint32_t ofd_id = 0;
};
BOOST_DESCRIBE_STRUCT(TGuardTestRequest, (), (ofd_id))

namespace {

using namespace service_test;
using boost::beast::http::verb;

class RequestGuardTest : public ServiceTest {
 protected:
  // Runs the guard of TradeOperation up to the register; 0 when every step passed.
  int Guard(const std::string& pin, const std::string& body) {
    return OnWorker([&] {
      try {
        TRestRequest request = Post(body, pin);
        TRequestGuard guard(Service(), request, "TradeOperation");
        const auto record = guard.ReadRequest<TGuardTestRequest>();
        TKKMHold kkm = guard.TakeKKM(record.ofd_id);
        return kkm.Held() ? 0 : -1;
      } catch (const std::exception& e) {
        return GetHelpContext(e);
      }
    });
  }
};

// A busy machine: between the request's look at the clock and its query of the journal, another
// request journals a document a second later. The first query of the journal's newest date
// (alone or in a batch) meets that moment.
class TLateRowSession final : public TForwardingSession {
 public:
  TLateRowSession(std::unique_ptr<IDBSession> inner, TSharedClock& clock)
      : TForwardingSession(std::move(inner)), clock_(clock) {}
  TDBResult Query(std::string_view sql, const TDBParams& params) override {
    Meet(sql);
    return TForwardingSession::Query(sql, params);
  }
  std::vector<TDBResult> QueryAll(std::span<const TDBQuery> queries) override {
    for (const auto& q : queries) Meet(q.sql);
    return TForwardingSession::QueryAll(queries);
  }

 private:
  void Meet(std::string_view sql) {
    if (met_ || sql.find("request_date") == sql.npos || sql.find("DESC") == sql.npos) return;
    met_ = true;
    Inner().Exec(TranslateQuotes("INSERT INTO `operations` (`request_date`, `kkm_id`) VALUES "
                                 "(:d, 1)",
                                 diSQLite),
                 {{"d", TDateTime{clock_.Now().ms + 1000}}});
    clock_.Advance(1200);
  }
  TSharedClock& clock_;
  bool met_ = false;
};

TEST_F(RequestGuardTest, ARowJournalledWhileTheRequestWaitedIsNoClockSetBack) {
  const TCashRegisterOperator cashier = StoreOperator("4321", lrCashier);
  StoreRegister(300, /*owner*/ cashier.id);
  EXPECT_EQ(Guard("4321", R"({"ofd_id": 300})"), 0);  // the operator is known from now on
  for (int round = 0; round < 2; ++round) {           // in the batch with the operator, then alone
    RegisterConnectionDef(FindConnectionDefPool(kKorvaneDBConnection)->Def(),
                          [this](const TDBConnectionDef& d) -> std::unique_ptr<IDBSession> {
                            return std::make_unique<TLateRowSession>(OpenSQLiteSession(d), clock_);
                          });
    EXPECT_EQ(round == 0 ? Guard("4321", R"({"ofd_id": 300})")
                         : (Service().IsCorrectInternalDateTime() ? 0 : 36),
              0);
    Exec("DELETE FROM `operations`");
  }
}

TEST_F(RequestGuardTest, StepsFailInTheirOrder) {
  const TCashRegisterOperator cashier = StoreOperator("4321", lrCashier);
  StoreRegister(100, /*owner*/ 999, /*blocked*/ true);
  StoreRegister(200, /*owner*/ 999);
  StoreRegister(300, /*owner*/ cashier.id);
  // A journal row one second ahead of the clock: the clock is behind.
  Exec("INSERT INTO `operations` (`request_date`, `kkm_id`) VALUES (:d, 1)",
       {{"d", TDateTime{Now().ms + 1000}}});

  EXPECT_EQ(Guard("", "not json"), 5);
  EXPECT_EQ(Guard("9999", "not json"), 5);
  EXPECT_EQ(Guard("4321", "not json"), 36);
  Exec("DELETE FROM `operations`");
  // A row stamped by a concurrent request just after this one read the clock is no wrong clock.
  Exec("INSERT INTO `operations` (`request_date`, `kkm_id`) VALUES (:d, 1)",
       {{"d", TDateTime{Now().ms + 50}}});
  EXPECT_EQ(Guard("4321", "not json"), 73);
  Exec("DELETE FROM `operations`");
  EXPECT_EQ(Guard("4321", "not json"), 73);
  EXPECT_EQ(Guard("4321", "[1]"), 73);
  EXPECT_EQ(Guard("4321", R"({"ofd_id": 555})"), 17);
  EXPECT_EQ(Guard("4321", R"({"ofd_id": 100})"), 62);
  EXPECT_EQ(Guard("4321", R"({"ofd_id": 200})"), 72);
  EXPECT_EQ(Guard("4321", R"({"ofd_id": 300})"), 0);
  // As deep as a request may nest, the PIN in the body is found and the record read; deeper, the
  // request is refused as such, whoever calls. So is one with more entries than a request holds.
  const auto nested = [](std::size_t depth, const char* pin) {
    return R"({"ofd_id": 300, )" + std::string(pin) + R"("a": )" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(Guard("", nested(kMaxJsonDepth, R"("pin": "4321", )")), 0);
  EXPECT_EQ(Guard("", nested(kMaxJsonDepth + 1, R"("pin": "4321", )")), 2);
  EXPECT_EQ(Guard("", nested(kMaxJsonDepth + 1, "")), 2);
  EXPECT_EQ(Guard("4321", nested(kMaxJsonDepth + 1, "")), 2);
  const std::string entries = R"({"ofd_id": 300, "pin": "4321", "a": [0)";
  std::string many = entries;
  for (std::size_t i = 1; i < kMaxRequestEntries; ++i) many += ",0";
  EXPECT_EQ(Guard("", many + "]}"), 0);
  EXPECT_EQ(Guard("", many + ",0]}"), 2);
  EXPECT_EQ(Guard("9999", many + ",0]}"), 5);  // an unknown caller learns nothing of its body
  EXPECT_TRUE(Service().BusyListSnapshot().empty());  // every refused take was given back
  // A known caller's operator and the clock are read together: the clock still counts.
  Exec("INSERT INTO `operations` (`request_date`, `kkm_id`) VALUES (:d, 1)",
       {{"d", TDateTime{Now().ms + 1000}}});
  EXPECT_EQ(Guard("4321", R"({"ofd_id": 300})"), 36);
  EXPECT_EQ(Guard("9999", R"({"ofd_id": 300})"), 5);
  Exec("DELETE FROM `operations`");

  // A role outside the endpoint's set: ZXReport is not a cashier's.
  EXPECT_EQ(OnWorker([&] {
              TRestRequest request = Post("{}", "4321");
              try {
                TRequestGuard guard(Service(), request, "ZXReport");
                return 0;
              } catch (const std::exception& e) {
                return GetHelpContext(e);
              }
            }),
            5);
  // The table covers every guarded endpoint, and nothing else.
  EXPECT_THROW(EndpointRule("GetVersionInfo"), std::invalid_argument);
  EXPECT_TRUE(EndpointRule("getkkmlist").roles.Has(lrCashier));
  EXPECT_FALSE(EndpointRule("SaveKKM").roles.Has(lrSeniorCashier));
  EXPECT_FALSE(kAllRoles.Has(static_cast<TCashRegisterOperatorRole>(4)));
}

// Who may call each endpoint and how the guard treats it, written out independently of the
// endpoint table; the dispatcher runs the row's guard before the handler.
TEST_F(RequestGuardTest, EveryEndpointIsGuardedAsItsRowSays) {
  StoreOperator("4321", lrCashier);
  StoreOperator("1234", lrAdministrator);
  struct TCase {
    const char* name;
    bool senior, cashier;  // besides the administrator
    bool not_json_is_73;   // else 2
    bool clock, blocked, bind;
    // A key of the request record: given an object, the 73 is logged with the request and the key.
    const char* unreadable_key;
  };
  const TCase cases[] = {
      {"GetPrinterList", false, false, false, false, false, false, nullptr},
      {"GetKKMList", true, true, false, false, false, false, nullptr},
      {"GetOFDList", false, false, false, false, false, false, nullptr},
      {"GetVendorId", false, false, false, false, false, false, nullptr},
      {"SaveKKM", false, false, false, false, false, false, nullptr},
      {"DeleteKKM", false, false, false, false, false, false, nullptr},
      {"SaveOperator", false, false, false, false, false, false, nullptr},
      {"DeleteOperator", false, false, false, false, false, false, nullptr},
      {"GetOperatorList", true, true, false, false, false, false, nullptr},
      {"MoneyPlacement", true, true, true, true, true, true, "sum"},
      {"ZXReport", true, false, true, true, true, true, "report_type"},
      {"GetTransactionList", true, false, true, false, false, true, "fiscal_id"},
      {"GetTransaction", true, false, true, false, false, true, "transaction_id"},
      {"GetDocument", true, true, true, false, false, true, "fr_shift_number"},
      {"GetDocumentImage", true, true, true, false, false, true, "is_original"},
      {"GetLogFile", true, true, false, false, false, false, nullptr},
      {"TradeOperation", true, true, true, true, true, true, "items"},
  };
  std::int64_t request_id = 0;
  const auto dispatch = [&](const std::string& name, const std::string& pin,
                            std::string body = "{}") {
    return OnWorker([&] {
      std::vector<std::pair<std::string, std::string>> headers;
      if (!pin.empty()) headers.emplace_back("Authorization", "Bearer " + pin);
      TRestRequest request = MakeRequest(verb::post, "/" + name, std::move(headers), body);
      request_id = TBaseRestServer::EventTimestamp(request);
      TRestResponse response;
      Service().DoCommandGet(request, response);
      const auto answer = TryParseJson(response.ContentText);
      return answer && answer->is_object() ? answer->at("response_code").to_number<int>() : -1;
    });
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TEndpointRow& row = EndpointRule(c.name);
    EXPECT_TRUE(row.roles.Has(lrAdministrator));
    EXPECT_EQ(row.roles.Has(lrSeniorCashier), c.senior);
    EXPECT_EQ(row.roles.Has(lrCashier), c.cashier);
    EXPECT_EQ(row.body == TBodyRule::kUnreadable, c.not_json_is_73);
    EXPECT_EQ(row.options.check_clock, c.clock);
    EXPECT_EQ(row.options.refuse_blocked, c.blocked);
    EXPECT_EQ(row.options.bind_operator, c.bind);
    EXPECT_EQ(dispatch(c.name, ""), 5);
    if (!c.cashier) {
      EXPECT_EQ(dispatch(c.name, "4321"), 5);
    }
    EXPECT_EQ(c.unreadable_key != nullptr, c.not_json_is_73);
    if (c.unreadable_key) {
      const std::string key = c.unreadable_key;
      EXPECT_EQ(dispatch(c.name, "1234", R"({"kkm_ofd_id": 1, ")" + key + R"(": {"a": 1}})"), 73);
      const std::string line = "[" + std::to_string(request_id) + "] TKorvaneMain." + c.name +
                               " exception: [TJsonMapError] ";
      const std::string log = ServiceLog();
      const std::size_t at = log.find(line);
      if (at == std::string::npos) {
        ADD_FAILURE() << "no line " << line;
        continue;
      }
      EXPECT_NE(log.substr(at, log.find('\n', at) - at).find("at key \"" + key + "\""),
                std::string::npos)
          << log.substr(at, 200);
    }
  }
  EXPECT_EQ(EndpointTable().size(), std::size(cases) + 1);  // and GetVersionInfo, open to all
  EXPECT_EQ(dispatch("GetVersionInfo", ""), 0);
}

TEST_F(RequestGuardTest, ThePinComesFromTheHeaderElseTheBodyElseTheQuery) {
  struct {
    verb method;
    const char* target;
    const char* header;
    const char* body;
    const char* expected;
  } cases[] = {
      {verb::post, "/X", "Bearer 0123", "", "0123"},
      {verb::post, "/X", "bearer 0123", "", "0123"},
      {verb::post, "/X", "0123", "", "0123"},
      {verb::post, "/X", "Bearer 0123", R"({"pin":"777"})", "0123"},  // the header wins
      {verb::post, "/X", nullptr, R"({"pin":"0123"})", "0123"},
      {verb::post, "/X", nullptr, R"({"pin":123})", "123"},
      {verb::post, "/X", nullptr, "not json", ""},
      {verb::post, "/X", nullptr, "[1]", ""},
      // The body is read as a stream: the same PIN a full reading gives.
      {verb::post, "/X", nullptr, R"({"pin":"1","pin":"0123"})", "0123"},  // the last counts
      {verb::post, "/X", nullptr, R"({"pin":"0123","pin":{"a":1}})", ""},
      {verb::post, "/X", nullptr, R"({"a":{"pin":"9"},"b":[{"pin":"8"}],"pin":"0123","c":"pin"})",
       "0123"},
      {verb::post, "/X", nullptr, R"({"a":{"pin":"9"}})", ""},
      {verb::post, "/X", nullptr, R"({"p\u0069n":"0123"})", "0123"},
      {verb::post, "/X", nullptr, R"({"PIN":"0123","pins":"1","pi":"2"})", ""},
      {verb::post, "/X", nullptr, R"({"pin":12.5})", "12.5"},
      {verb::post, "/X", nullptr, R"({"pin":18446744073709551615})", "18446744073709551615"},
      {verb::post, "/X", nullptr, R"({"pin":-7})", "-7"},
      {verb::post, "/X", nullptr, R"({"pin":true})", ""},
      {verb::post, "/X", nullptr, R"({"pin":null})", ""},
      {verb::post, "/X", nullptr, R"({"pin":[1]})", ""},
      {verb::post, "/X", nullptr, R"({"pin":"0123"},)", ""},  // not JSON as a whole
      {verb::post, "/X", nullptr, R"({"pin":"0123")", ""},
      {verb::post, "/X", nullptr, R"("pin")", ""},
      {verb::get, "/X?pin=0123", nullptr, "", "0123"},
      {verb::get, "/X?other=1", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.header) headers.emplace_back("Authorization", c.header);
    TRestRequest request = MakeRequest(c.method, c.target, headers, c.body);
    EXPECT_EQ(Service().GetAuthorizationString(request), c.expected) << c.target << " " << c.body;
  }
}

}  // namespace
}  // namespace korvane
