// Untrustworthy OFD answers on every document type, journalled on the PostgreSQL test server.
#include "cashregister/testing/ofd_answer_fault_cases.h"

namespace korvane::answer_faults_test {
namespace {

INSTANTIATE_TEST_SUITE_P(Servers, AnswerFaultsTest,
                         ::testing::Values(journal_test::PostgresBackend()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::answer_faults_test
