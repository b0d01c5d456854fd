// Untrustworthy OFD answers on every document type, journalled on encrypted SQLite.
#include "cashregister/testing/ofd_answer_fault_cases.h"

namespace korvane::answer_faults_test {
namespace {

INSTANTIATE_TEST_SUITE_P(SQLite, AnswerFaultsTest,
                         ::testing::Values(journal_test::SQLiteBackend(
                             std::filesystem::temp_directory_path() /
                             ("korvane_answer_faults_" + std::to_string(::getpid())))),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::answer_faults_test
