// The road a shop takes, over the built binary and real HTTP, once per database driver: the
// default administrator sets up a register and a cashier, the shift sees cash moved and reports
// taken, the OFD goes away and comes back while the background upload empties the queue, the
// shift is closed and every document is read back, and the register is deleted. After each
// step the figures are checked against values computed here and against what the fake OFD
// received: request numbers in sequence, offline documents uploaded in order, each request
// carrying the token the previous answer handed out.
#include <gtest/gtest.h>

#include <map>

#include "tests/e2e/e2e_service.h"

namespace korvane::e2e {
namespace {

namespace json = boost::json;
using fakes::TReceivedFrame;
using proto::message::TOfdCommand;

constexpr std::uint32_t kOfdId = 700123;
constexpr std::uint32_t kFirstToken = 777;  // given with SaveKKM
constexpr std::string_view kCashierPin = "4321";

std::int64_t Int(const json::value& v) {
  return v.is_null() ? 0 : v.to_number<std::int64_t>();
}
bool Bool(const json::value& v) {
  return v.is_bool() && v.get_bool();
}
// A key of an object; null when the value is no object or lacks the key.
const json::value& At(const json::value& v, std::string_view key) {
  static const json::value null;
  if (!v.is_object()) return null;
  const auto* found = v.as_object().if_contains(key);
  return found ? *found : null;
}
double Num(const json::value& v) {
  return v.is_null() ? 0 : v.to_number<double>();
}
// Protocol money as the OFD received it, in hundredths.
std::int64_t Hundredths(const proto::common::TMoney& m) {
  return static_cast<std::int64_t>(m.bills()) * 100 + m.coins();
}

// What the test expects of one journalled document, in the order of the shift.
struct TExpectedDocument {
  int command;  // 1, 2, 3, 6
  int shift;
  int number;  // shift_document_number
  bool offline;
};

class Road : public ::testing::TestWithParam<TDbKind> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TE2eDatabase>(GetParam(), "road");
    ASSERT_TRUE(db_->Ready()) << db_->Error();
    svc_ = std::make_unique<TE2eService>(std::string("road_") + DbKindName(GetParam()), *db_,
                                         ofd_.Port());
    // Upload cycles one second apart, so the background upload comes soon after the OFD does.
    svc_->Process().SetEnv("KORVANE_UPLOAD_PERIOD_S", "1");
    ASSERT_TRUE(svc_->Start()) << svc_->Process().Stdout();
  }
  void TearDown() override {
    if (svc_ && HasFailure()) std::cerr << svc_->Process().Stdout().substr(0, 20000);
  }

  TAnswer Call(std::string_view name, const json::object& body, std::string_view pin = kAdminPin) {
    return svc_->Call(name, Body(body), pin);
  }
  // The register as GetKKMList shows it to the administrator.
  json::value Kkm() {
    const TAnswer a = Call("GetKKMList", {{"ofd_id", kOfdId}});
    EXPECT_EQ(a.code, 0) << a;
    if (!a.data.is_array() || a.data.as_array().size() != 1) return {};
    return a.data.as_array()[0];
  }

  // The frames of the register that arrived since the last call, checked as a chain: a new
  // request takes the number after the last one taken, an upload carries the number its
  // document took offline, uploads come in the order the documents were made, and each request
  // carries the token the OFD's previous answer handed out.
  std::vector<TReceivedFrame> NewFrames(std::size_t expected_count) {
    std::vector<TReceivedFrame> all = ofd_.FramesOf(kOfdId);
    std::vector<TReceivedFrame> fresh(all.begin() + std::min(seen_, all.size()), all.end());
    EXPECT_EQ(fresh.size(), expected_count) << "frames since the last step";
    for (const auto& f : fresh) {
      EXPECT_TRUE(f.decoded);
      if (IsUpload(f.request)) {
        EXPECT_FALSE(offline_numbers_.empty()) << "an upload nobody made offline";
        if (!offline_numbers_.empty()) {
          EXPECT_EQ(f.header.ReqNum, offline_numbers_.front()) << "uploaded out of order";
          offline_numbers_.erase(offline_numbers_.begin());
        }
      } else {
        EXPECT_EQ(f.header.ReqNum, ++req_num_) << "command " << f.request.command();
      }
      EXPECT_EQ(f.header.token, token_) << "command " << f.request.command();
      EXPECT_TRUE(f.answered);
      token_ = f.answer_token;
    }
    seen_ = all.size();
    return fresh;
  }
  // A document completed offline takes the next request number; the OFD sees it at the upload.
  void MadeOffline() { offline_numbers_.push_back(++req_num_); }
  static bool IsUpload(const proto::message::TRequest& r) {
    switch (r.command()) {
      case proto::message::COMMAND_TICKET:
        return r.ticket().has_offline_ticket_number();
      case proto::message::COMMAND_CLOSE_SHIFT:
        return r.close_shift().is_offline();
      case proto::message::COMMAND_REPORT:
        return r.report().is_offline();
      case proto::message::COMMAND_MONEY_PLACEMENT:
        return r.money_placement().is_offline();
      default:
        return false;
    }
  }

  void ExpectRegister(double cash, int shift, int next_document, bool offline, int shift_state) {
    const json::value k = Kkm();
    ASSERT_TRUE(k.is_object());
    EXPECT_DOUBLE_EQ(Num(At(k, "cash_sum")), cash);
    EXPECT_EQ(Int(At(k, "fr_shift_number")), shift);
    EXPECT_EQ(Int(At(k, "shift_document_number")), next_document);
    EXPECT_EQ(Bool(At(k, "is_offline")), offline);
    EXPECT_EQ(Int(At(k, "shift_state")), shift_state);
  }

  // The money placements of a report body, by operation: {count, sum, offline, total count}.
  static std::map<int, std::array<double, 4>> Placements(const json::value& report) {
    std::map<int, std::array<double, 4>> out;
    if (const auto* list = report.as_object().if_contains("money_placementsList"))
      for (const auto& m : list->as_array()) {
        const auto& o = m.as_object();
        out[static_cast<int>(Int(At(o, "operation")))] = {
            Num(At(o, "operations_count")), MoneyOf(At(o, "operations_sum")),
            Num(At(o, "offline_count")), Num(At(o, "operations_total_count"))};
      }
    return out;
  }
  // A money value of a message written as JSON: {"bills": ..., "coins": ...}.
  static double MoneyOf(const json::value& v) {
    if (v.is_number()) return v.to_number<double>();
    const auto& o = v.as_object();
    return Num(At(o, "bills")) + Num(At(o, "coins")) / 100.0;
  }

  TE2eOfd ofd_;
  std::unique_ptr<TE2eDatabase> db_;
  std::unique_ptr<TE2eService> svc_;
  std::size_t seen_ = 0;
  std::uint32_t req_num_ = 0;
  std::vector<std::uint32_t> offline_numbers_;
  std::uint32_t token_ = kFirstToken;
  std::vector<TExpectedDocument> journal_;
};

TEST_P(Road, AShopsDayOnEveryDatabase) {
  // 1. The default administrator exists and is the only operator.
  {
    const TAnswer a = Call("GetOperatorList", {});
    ASSERT_EQ(a.code, 0) << a;
    ASSERT_EQ(a.data.as_array().size(), 1u) << a;
    EXPECT_EQ(At(a.data.as_array().at(0), "name"), "Administrator");
    EXPECT_EQ(Int(At(a.data.as_array().at(0), "role")), 1);
    EXPECT_EQ(Call("GetOperatorList", {}, "9999").code, 5) << "an unknown PIN is refused";
  }

  // 2. A register against the fake OFD: one COMMAND_INFO exchange, carrying the token given.
  std::int64_t reg_id = 0;
  {
    const TAnswer a = Call("SaveKKM", {{"ofd_id", kOfdId},
                                       {"ofd_uid", kFakeOfdUid},
                                       {"ofd_token", kFirstToken},
                                       {"local_name", "Till 1"}});
    ASSERT_EQ(a.code, 0) << a;
    reg_id = Int(At(a.data, "ID"));
    EXPECT_GT(reg_id, 0);
    EXPECT_EQ(At(a.data, "local_name"), "Till 1");
    EXPECT_TRUE(Bool(At(a.data, "auto_withdraw_money"))) << "a new register withdraws at Z";
    EXPECT_EQ(At(At(At(a.data, "reg_info"), "kkm"), "serial_number"), "TLMS1000000000042");
    EXPECT_FALSE(a.data.as_object().contains("ofd_token")) << "the token is not shown";
    const auto frames = NewFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].request.command(), proto::message::COMMAND_INFO);
    // The OFD reported shift 5 as closed: the register counts shift 6 from document 1.
    ExpectRegister(0, 6, 1, false, 0);
  }

  // 3. A cashier bound to the register sees it.
  std::int64_t cashier_id = 0;
  {
    const TAnswer a = Call("SaveOperator", {{"name", "Anna"},
                                            {"access_pin", kCashierPin},
                                            {"role", 3},
                                            {"bindings", json::array{reg_id}}});
    ASSERT_EQ(a.code, 0) << a;
    cashier_id = Int(At(a.data, "id"));
    const TAnswer list = Call("GetKKMList", {}, kCashierPin);
    ASSERT_EQ(list.code, 0) << list;
    ASSERT_EQ(list.data.as_array().size(), 1u) << list;
    EXPECT_EQ(Int(At(list.data.as_array().at(0), "ofd_id")), kOfdId);
    EXPECT_EQ(NewFrames(0).size(), 0u);
  }

  // 4. The cashier deposits 5,000.00: document 1 of shift 6.
  double cash = 0;
  {
    const TAnswer a = Call("MoneyPlacement",
                           {{"kkm_ofd_id", kOfdId}, {"operation", 0}, {"sum", 5000}}, kCashierPin);
    ASSERT_EQ(a.code, 0) << a;
    EXPECT_EQ(Int(At(a.data, "command_type")), 6);
    EXPECT_EQ(At(a.data, "operator_name"), "Anna");
    EXPECT_EQ(Int(At(a.data, "fr_shift_number")), 6);
    EXPECT_EQ(Int(At(a.data, "shift_document_number")), 1);
    EXPECT_FALSE(Bool(At(a.data, "is_offline")));
    EXPECT_DOUBLE_EQ(MoneyOf(At(At(a.data, "body"), "sum")), 5000);
    cash += 5000;
    const auto frames = NewFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].request.command(), proto::message::COMMAND_MONEY_PLACEMENT);
    const auto& mp = frames[0].request.money_placement();
    EXPECT_EQ(mp.operation(), proto::report::MONEY_PLACEMENT_DEPOSIT);
    EXPECT_EQ(Hundredths(mp.sum()), 500000);
    EXPECT_EQ(mp.fr_shift_number(), 6u);
    EXPECT_EQ(mp.printed_document_number(), 1u);
    EXPECT_EQ(static_cast<std::int64_t>(mp.operator_().code()), cashier_id);
    EXPECT_EQ(mp.operator_().name(), "Anna");
    journal_.push_back({6, 6, 1, false});
    ExpectRegister(cash, 6, 2, false, 0);
  }

  // 7. An X report by the administrator: sent, journalled, document 2.
  {
    EXPECT_EQ(Call("ZXReport", {{"kkm_ofd_id", kOfdId}, {"report_type", 1}}, kCashierPin).code, 5)
        << "a cashier takes no reports";
    const TAnswer a = Call("ZXReport", {{"kkm_ofd_id", kOfdId}, {"report_type", 1}});
    ASSERT_EQ(a.code, 0) << a;
    EXPECT_EQ(Int(At(a.data, "command_type")), 3);
    EXPECT_EQ(Int(At(a.data, "report_type")), 1);
    EXPECT_EQ(Int(At(a.data, "shift_document_number")), 2);
    const json::value& body = At(a.data, "body");
    EXPECT_EQ(Int(At(body, "shift_number")), 6);
    EXPECT_DOUBLE_EQ(MoneyOf(At(body, "cash_sum")), cash);
    const auto mp = Placements(body);
    ASSERT_TRUE(mp.contains(0)) << body;
    EXPECT_EQ(mp.at(0), (std::array<double, 4>{1, 5000, 0, 1}));
    EXPECT_FALSE(mp.contains(1));
    EXPECT_EQ(At(a.data, "total_payments"), json::array({0, 0, 0, 0, 0}));
    const auto frames = NewFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].request.command(), proto::message::COMMAND_REPORT);
    EXPECT_EQ(frames[0].request.report().report(), proto::report::REPORT_X);
    EXPECT_EQ(frames[0].request.report().zx_report().shift_number(), 6u);
    EXPECT_EQ(Hundredths(frames[0].request.report().zx_report().cash_sum()), 500000);
    journal_.push_back({3, 6, 2, false});
    ExpectRegister(cash, 6, 3, false, 0);
  }

  // 8. The OFD goes away; a deposit of 1,000.00 completes offline as document 3.
  ofd_.Server().SetRefusing(true);
  {
    const TAnswer a = Call("MoneyPlacement",
                           {{"kkm_ofd_id", kOfdId}, {"operation", 0}, {"sum", 1000}}, kCashierPin);
    ASSERT_EQ(a.code, 0) << a;
    EXPECT_TRUE(Bool(At(a.data, "is_offline")));
    EXPECT_TRUE(Bool(At(At(a.data, "body"), "is_offline")));
    EXPECT_EQ(Int(At(a.data, "shift_document_number")), 3);
    cash += 1000;
    MadeOffline();
    journal_.push_back({6, 6, 3, true});
    EXPECT_EQ(NewFrames(0).size(), 0u);
    ExpectRegister(cash, 6, 4, true, 0);
    if (db_->Kind() != TDbKind::kSQLite) {
      EXPECT_EQ(
          db_->Query("SELECT count(*) FROM operations WHERE is_offline = 1 AND is_processed = 0"),
          "1\n");
    }
  }

  // 9. The OFD comes back: the background upload sends the queue with the numbers it consumed,
  //    and the register is online again without a caller.
  ofd_.Server().SetRefusing(false);
  {
    ASSERT_TRUE(WaitUntil([&] { return !Bool(At(Kkm(), "is_offline")); }))
        << "the queue was not uploaded";
    const auto frames = NewFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].request.command(), proto::message::COMMAND_MONEY_PLACEMENT);
    const auto& mp = frames[0].request.money_placement();
    EXPECT_TRUE(mp.is_offline());
    EXPECT_EQ(Hundredths(mp.sum()), 100000);
    EXPECT_EQ(mp.printed_document_number(), 3u);
    const auto& period = frames[0].request.service().offline_period();
    EXPECT_TRUE(period.has_begin_time() && period.has_end_time());
    ExpectRegister(cash, 6, 4, false, 0);
    if (db_->Kind() != TDbKind::kSQLite) {
      EXPECT_EQ(
          db_->Query("SELECT count(*) FROM operations WHERE is_offline = 1 AND is_processed = 0"),
          "0\n");
    }
  }

  // 10. A withdrawal of 2,000.00, online: document 4; more than the drawer holds is refused.
  {
    EXPECT_EQ(Call("MoneyPlacement",
                   {{"kkm_ofd_id", kOfdId}, {"operation", 1}, {"sum", cash + 0.01}}, kCashierPin)
                  .code,
              58);
    const TAnswer a = Call("MoneyPlacement",
                           {{"kkm_ofd_id", kOfdId}, {"operation", 1}, {"sum", 2000}}, kCashierPin);
    ASSERT_EQ(a.code, 0) << a;
    EXPECT_FALSE(Bool(At(a.data, "is_offline")));
    EXPECT_EQ(Int(At(a.data, "shift_document_number")), 4);
    cash -= 2000;
    const auto frames = NewFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].request.money_placement().operation(),
              proto::report::MONEY_PLACEMENT_WITHDRAWAL);
    EXPECT_EQ(Hundredths(frames[0].request.money_placement().sum()), 200000);
    journal_.push_back({6, 6, 4, false});
    ExpectRegister(cash, 6, 5, false, 0);
  }

  // 11. Section and cashier reports: built here, neither sent nor journalled; documents 5 and 6.
  for (const int type : {2, 3}) {
    const TAnswer a = Call("ZXReport", {{"kkm_ofd_id", kOfdId}, {"report_type", type}});
    ASSERT_EQ(a.code, 0) << a;
    EXPECT_EQ(Int(At(a.data, "report_type")), type);
    EXPECT_EQ(Int(At(a.data, "shift_document_number")), type + 3);
    const auto mp = Placements(At(a.data, "body"));
    EXPECT_EQ(mp.at(0), (std::array<double, 4>{2, 6000, 1, 2})) << a;
    EXPECT_EQ(mp.at(1), (std::array<double, 4>{1, 2000, 0, 1})) << a;
    EXPECT_DOUBLE_EQ(MoneyOf(At(At(a.data, "body"), "cash_sum")), cash);
    EXPECT_EQ(NewFrames(0).size(), 0u);
  }
  ExpectRegister(cash, 6, 7, false, 0);

  // 12. The Z report: the drawer is emptied first (document 7), then the shift closes as
  //     document 8; the next shift is 7.
  {
    const TAnswer a = Call("ZXReport", {{"kkm_ofd_id", kOfdId}, {"report_type", 0}});
    ASSERT_EQ(a.code, 0) << a;
    EXPECT_EQ(Int(At(a.data, "report_type")), 0);
    const json::value& body = At(a.data, "body");
    EXPECT_EQ(Int(At(body, "shift_number")), 6);
    EXPECT_DOUBLE_EQ(MoneyOf(At(body, "cash_sum")), 0);
    const auto mp = Placements(body);
    EXPECT_EQ(mp.at(0), (std::array<double, 4>{2, 6000, 1, 2})) << a;
    EXPECT_EQ(mp.at(1), (std::array<double, 4>{2, 2000 + cash, 0, 2})) << a;
    const auto frames = NewFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_EQ(frames[0].request.command(), proto::message::COMMAND_MONEY_PLACEMENT);
    EXPECT_EQ(Hundredths(frames[0].request.money_placement().sum()),
              static_cast<std::int64_t>(cash * 100));
    EXPECT_EQ(frames[0].request.money_placement().printed_document_number(), 7u);
    ASSERT_EQ(frames[1].request.command(), proto::message::COMMAND_CLOSE_SHIFT);
    const auto& close = frames[1].request.close_shift();
    EXPECT_TRUE(close.withdraw_money());
    EXPECT_EQ(close.fr_shift_number(), 6u);
    EXPECT_EQ(close.printed_document_number(), 8u);
    EXPECT_EQ(Hundredths(close.z_report().cash_sum()), 0);
    journal_.push_back({6, 6, 7, false});
    journal_.push_back({2, 6, 8, false});
    cash = 0;
    ExpectRegister(0, 7, 1, false, 0);
  }

  // 13. The journal: every document listed newest first, each read back as a row and as the
  //     document its endpoint answered.
  {
    const TAnswer list = Call("GetTransactionList", {{"kkm_ofd_id", kOfdId}});
    ASSERT_EQ(list.code, 0) << list;
    const auto& rows = list.data.as_array();
    ASSERT_EQ(rows.size(), journal_.size()) << list;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const TExpectedDocument& e = journal_[journal_.size() - 1 - i];
      const auto& row = rows[i].as_object();
      SCOPED_TRACE("document " + std::to_string(e.number) + " of shift " + std::to_string(e.shift));
      EXPECT_EQ(Int(At(row, "command")), e.command);
      EXPECT_EQ(Int(At(row, "fr_shift_number")), e.shift);
      EXPECT_EQ(Int(At(row, "shift_document_number")), e.number);
      EXPECT_EQ(Bool(At(row, "is_offline")), e.offline);
      if (i > 0) {
        EXPECT_LT(Int(At(row, "id")), Int(At(rows[i - 1], "id")));
      }

      const TAnswer one =
          Call("GetTransaction", {{"kkm_ofd_id", kOfdId}, {"transaction_id", At(row, "id")}});
      ASSERT_EQ(one.code, 0) << one;
      EXPECT_EQ(Int(At(one.data, "command")), e.command);
      EXPECT_TRUE(At(one.data, "body").is_object()) << one;

      const TAnswer doc = Call("GetDocument", {{"kkm_ofd_id", kOfdId},
                                               {"fr_shift_number", e.shift},
                                               {"shift_document_number", e.number}});
      ASSERT_EQ(doc.code, 0) << doc;
      EXPECT_EQ(Int(At(doc.data, "command_type")), e.command) << doc;
      const json::value& body = At(doc.data, "body");
      if (e.command == 6) {
        EXPECT_EQ(Int(At(body, "printed_document_number")), e.number) << doc;
        EXPECT_EQ(Int(At(body, "fr_shift_number")), e.shift) << doc;
      } else {
        EXPECT_EQ(Int(At(body, "shift_number")), e.shift) << doc;
      }
    }
    EXPECT_EQ(NewFrames(0).size(), 0u) << "reading the journal sends nothing";
  }

  // 15. The register's log as a ZIP archive.
  {
    const TAnswer zip = Call("GetLogFile", {{"prefix", "kkm_" + std::to_string(kOfdId)}});
    EXPECT_EQ(zip.status, 200) << zip.body.substr(0, 200);
    EXPECT_EQ(zip.body.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_NE(zip.body.find("_kkm_" + std::to_string(kOfdId) + ".log"), std::string::npos);
    EXPECT_EQ(Call("GetLogFile", {{"prefix", "../Korvane"}}).status, 404);
  }

  // 16. The register is deleted: nobody lists it, the cashier is no longer bound to it, its
  //     journal stays.
  {
    const TAnswer a = Call("DeleteKKM", {{"ofd_id", kOfdId}});
    ASSERT_EQ(a.code, 0) << a;
    const TAnswer list = Call("GetKKMList", {});
    ASSERT_EQ(list.code, 0) << list;
    EXPECT_TRUE(list.data.as_array().empty()) << list;
    const TAnswer ops = Call("GetOperatorList", {});
    for (const auto& o : ops.data.as_array()) {
      if (Int(At(o, "id")) == cashier_id) {
        EXPECT_TRUE(At(o, "bindings").as_array().empty()) << o;
      }
    }
    EXPECT_EQ(Call("GetTransactionList", {{"kkm_ofd_id", kOfdId}}).code, 17);
    if (db_->Kind() != TDbKind::kSQLite) {
      EXPECT_EQ(db_->Query("SELECT count(*) FROM operations"),
                std::to_string(journal_.size()) + "\n");
    }
    EXPECT_EQ(NewFrames(0).size(), 0u);
  }
  EXPECT_EQ(svc_->Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, Road,
                         ::testing::Values(TDbKind::kSQLite, TDbKind::kPostgreSQL, TDbKind::kMySQL),
                         [](const auto& info) { return std::string(DbKindName(info.param)); });

}  // namespace
}  // namespace korvane::e2e
