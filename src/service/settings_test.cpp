/*
 * Tests the product settings record against one file in a temporary directory. Defaults must be
 * saved in a fixed key order with owner-only permissions. A load either replaces the whole record
 * or fails and leaves it untouched. A save into a missing directory reports failure.
 */
#include "service/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart, and removing first clears whatever an earlier
    // run with the same id left behind.
    dir_ = fs::temp_directory_path() / ("korvane_settings_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "Korvane.conf").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& text) { std::ofstream(file_) << text; }
  std::string Read() {
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  std::string file_;
};

TEST_F(SettingsTest, DefaultsAreWrittenInKeyOrderForTheOwnerOnly) {
  TProductSettings s;
  s.SetDefaults();
  ASSERT_TRUE(s.SaveToFile(file_));
  EXPECT_EQ(
      Read(),
      "{\n  \"http_port\": 8080,\n  \"log_level_to_file\": 2,\n  \"log_level_to_screen\": 1,\n"
      "  \"log_level_to_graylog\": 2,\n  \"db_driver\": \"SQLite\",\n"
      "  \"db_host\": \"127.0.0.1\",\n  \"db_port\": 0,\n  \"db_username\": \"\",\n"
      "  \"db_password\": \"\",\n  \"db_name\": \"KRVNE\",\n  \"graylog_host\": \"\",\n"
      "  \"graylog_port\": 0,\n  \"graylog_stream_name\": \"\",\n"
      "  \"offline_queue_upload_method\": 0\n}");
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // Only the permission bits are compared, and no temporary file may remain beside the saved one.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(file_ + ".tmp"));
}

TEST_F(SettingsTest, LoadReplacesTheRecordOrLeavesItAlone) {
  TProductSettings s;
  EXPECT_FALSE(s.LoadFromFile(file_));  // missing

  Write(R"({"db_driver": "PG", "unknown": 1})");
  s.SetDefaults();
  ASSERT_TRUE(s.LoadFromFile(file_));
  EXPECT_EQ(s.db_driver, "PG");
  // A successful load replaces every field, so keys the file lacks come out zero or empty rather
  // than keeping the defaults set just before.
  EXPECT_EQ(s.http_port, 0);  // absent keys are zero, not defaults
  EXPECT_EQ(s.log_level_to_file, llNone);
  EXPECT_EQ(s.db_name, "");

  // Each bad input (not JSON, not an object, a text port, a port of 70000) must fail and leave the
  // defaults in place, which http_port still being 8080 shows.
  for (const char* bad :
       {"not json", "[1]", R"({"http_port": "8080"})", R"({"http_port": 70000})"}) {
    Write(bad);
    s.SetDefaults();
    EXPECT_FALSE(s.LoadFromFile(file_)) << bad;
    EXPECT_EQ(s.http_port, 8080) << bad;
  }

  Write(R"({"DB_DRIVER": "", "graylog_host": "gl", "graylog_port": 12201, "log_level_to_file": 7,
            "offline_queue_upload_method": 2})");
  ASSERT_TRUE(s.LoadFromFile(file_));
  EXPECT_EQ(s.log_level_to_file, 7);  // not validated; the logger treats it as off
  // SetDefaults resets the database driver but keeps the Graylog settings and the upload method
  // that were loaded before it.
  s.SetDefaults();
  EXPECT_EQ(s.graylog_host, "gl");  // defaults leave Graylog and the upload method as they are
  EXPECT_EQ(s.graylog_port, 12201);
  EXPECT_EQ(s.offline_queue_upload_method, umSync);
  EXPECT_EQ(s.db_driver, "SQLite");
}

TEST_F(SettingsTest, SaveFailsCleanlyWhereNothingCanBeWritten) {
  TProductSettings s;
  s.SetDefaults();
  EXPECT_FALSE(s.SaveToFile((dir_ / "missing" / "Korvane.conf").string()));
}

}  // namespace
}  // namespace korvane
