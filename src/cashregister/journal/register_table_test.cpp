// The register table's keys on encrypted SQLite.
#include <unistd.h>

#include <filesystem>

#include "cashregister/testing/register_table_cases.h"

namespace korvane::journal_test {
namespace {

INSTANTIATE_TEST_SUITE_P(
    SQLite, RegisterTableTest,
    ::testing::Values(SQLiteBackend(std::filesystem::temp_directory_path() /
                                    ("korvane_register_table_" + std::to_string(::getpid())))),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::journal_test
