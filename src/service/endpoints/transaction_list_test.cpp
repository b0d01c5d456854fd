// The transaction list on encrypted SQLite, and the summaries of the stored documents.
#include <filesystem>

#include "cashregister/proto/proto_convert.h"
#include "foundation/core/json_writer.h"
#include "service/testing/transaction_list_cases.h"

namespace korvane::transaction_list_test {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps test binaries that run at the same time from sharing one SQLite
// directory.
fs::path TestDir() {
  return fs::temp_directory_path() / ("korvane_txlist_" + std::to_string(::getpid()));
}

// Runs the shared TransactionListTest cases once, on a SQLite backend in that directory, and names
// each case after the backend.
INSTANTIATE_TEST_SUITE_P(SQLite, TransactionListTest,
                         ::testing::Values(journal_test::SQLiteBackend(TestDir())),
                         [](const auto& info) { return info.param.name; });

TEST(TransactionCommandListTest, Rules) {
  struct Case {
    std::vector<std::uint8_t> requested;
    bool fiscal;
    std::vector<std::uint8_t> expected;
  };
  // In the {5} case with a fiscal id, the request falls back to {1, 2, 3, 6}, which already holds
  // 1, so nothing is appended.
  const Case cases[] = {
      {{}, false, {1, 2, 3, 6}}, {{5, 7}, false, {1, 2, 3, 6}}, {{6}, false, {6}},
      {{2}, true, {2, 1}},       {{6, 6, 3}, false, {6, 6, 3}}, {{1, 6}, true, {1, 6}},
      {{5}, true, {1, 2, 3, 6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TransactionCommandList(c.requested, c.fiscal), c.expected);
  }
}

TEST(TransactionSummaryTest, ByCommand) {
  proto::message::TRequest ticket;
  ticket.set_command(proto::message::COMMAND_TICKET);
  auto* t = ticket.mutable_ticket();
  t->set_operation(proto::common::OPERATION_SELL_RETURN);
  t->add_payments()->set_type(proto::common::PAYMENT_CARD);
  t->add_payments()->set_type(proto::common::PAYMENT_CASH);
  // 12345000 comes out as 1234.5 in the JSON, a factor of 10000 between the stored money and the
  // reported sum.
  SetProtoMoney(*t->mutable_amounts()->mutable_total(), TMoney{12345000});
  t->set_printed_document_number_old("FN-77");
  bool listed = false;
  EXPECT_EQ(WriteJson(TransactionSummary(ticket, "", listed)),
            R"({"operation":3,"payments":[1,0],"sum":1234.5,"fiscal_id":"FN-77"})");
  EXPECT_TRUE(listed);
  TransactionSummary(ticket, "FN-77", listed);
  EXPECT_TRUE(listed);
  // A number that differs only in case is not listed.
  TransactionSummary(ticket, "fn-77", listed);
  EXPECT_FALSE(listed) << "the fiscal number compares exactly";

  proto::message::TRequest z;
  z.set_command(proto::message::COMMAND_CLOSE_SHIFT);
  auto* report = z.mutable_close_shift()->mutable_z_report();
  SetProtoMoney(*report->mutable_revenue()->mutable_sum(), TMoney{5000000});
  report->mutable_revenue()->set_is_negative(true);
  auto* n = report->add_non_nullable_sums();
  n->set_operation(proto::common::OPERATION_SELL);
  SetProtoMoney(*n->mutable_sum(), TMoney{99990000});
  // A fiscal id does not filter report rows, so listed stays true here.
  EXPECT_EQ(WriteJson(TransactionSummary(z, "FN-77", listed)),
            R"({"type":0,"revenue":-500,"non_nullable_sums":[{"operation":2,"sum":9999}]})");
  EXPECT_TRUE(listed) << "reports are listed whatever the fiscal number";

  proto::message::TRequest x;
  x.set_command(proto::message::COMMAND_REPORT);
  x.mutable_report()->set_report(proto::report::REPORT_X);
  // An X report with nothing set still gives revenue 0 and an empty sums array, with type 1 from
  // REPORT_X.
  EXPECT_EQ(WriteJson(TransactionSummary(x, "", listed)),
            R"({"type":1,"revenue":0,"non_nullable_sums":[]})");

  proto::message::TRequest money;
  money.set_command(proto::message::COMMAND_MONEY_PLACEMENT);
  money.mutable_money_placement()->set_operation(proto::report::MONEY_PLACEMENT_WITHDRAWAL);
  SetProtoMoney(*money.mutable_money_placement()->mutable_sum(), TMoney{20000000});
  // 20000000 gives a sum of 2000, and a withdrawal gives operation 1.
  EXPECT_EQ(WriteJson(TransactionSummary(money, "", listed)), R"({"operation":1,"sum":2000})");

  proto::message::TRequest info;
  info.set_command(proto::message::COMMAND_INFO);
  // COMMAND_INFO has no case in either switch, so both functions give null.
  EXPECT_TRUE(TransactionSummary(info, "", listed).is_null());
  EXPECT_TRUE(TransactionBody(info).is_null());
  // A handled command's body is an object, parsed from the sub-message's JSON text.
  EXPECT_TRUE(TransactionBody(money).is_object());
}

}  // namespace
}  // namespace korvane::transaction_list_test
