/*
 * Tests the settings file in a private temporary directory. The saved defaults must have the exact
 * text and mode 0600 with no temporary file left. A load must replace the record or leave it
 * alone. A save into a missing directory must fail. A writer killed mid-save must never leave a
 * torn file.
 */
#include "service/config/settings.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace korvane {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at once from sharing a directory.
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
  // The mode is 0600 whatever the umask, because SaveToFile calls fchmod.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(file_ + ".tmp"));
}

TEST_F(SettingsTest, LoadReplacesTheRecordOrLeavesItAlone) {
  TProductSettings s;
  EXPECT_FALSE(s.LoadFromFile(file_));  // missing

  // An unknown key is ignored; only db_driver is taken from this text.
  Write(R"({"db_driver": "PG", "unknown": 1})");
  s.SetDefaults();
  ASSERT_TRUE(s.LoadFromFile(file_));
  EXPECT_EQ(s.db_driver, "PG");
  EXPECT_EQ(s.http_port, 0);  // absent keys are zero, not defaults
  EXPECT_EQ(s.log_level_to_file, llNone);
  EXPECT_EQ(s.db_name, "");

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

// A writer killed once its temporary file exists, before or after the rename: the settings file
// is always one whole version, never a mix or a torn one.
TEST_F(SettingsTest, AWriterKilledMidwayLeavesAWholeFile) {
  TProductSettings a, b;
  a.SetDefaults();
  b.SetDefaults();
  // Large names make each file 256 KiB, so a save spends longer between creating the temporary
  // file and renaming it.
  a.db_name = std::string(256 * 1024, 'a');
  b.db_name = std::string(256 * 1024, 'b');
  b.http_port = 9090;
  ASSERT_TRUE(a.SaveToFile(file_));
  const std::string text_a = Read();
  ASSERT_TRUE(b.SaveToFile(file_));
  const std::string text_b = Read();
  // The last save leaves version a in place before the writer starts.
  ASSERT_TRUE(a.SaveToFile(file_));
  const std::string tmp = file_ + ".tmp";
  for (int round = 0; round < 5; ++round) {
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      // The child alternates b and a saves until the parent kills it; it never leaves the loop.
      for (int i = 0;; ++i) (i % 2 ? a : b).SaveToFile(file_);
    }
    while (!fs::exists(tmp)) std::this_thread::yield();
    ::kill(writer, SIGKILL);
    int status = 0;
    ::waitpid(writer, &status, 0);
    const std::string now = Read();
    // The file must be exactly one of the two whole texts, never a mix or a truncated one.
    EXPECT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size();
    TProductSettings loaded;
    EXPECT_TRUE(loaded.LoadFromFile(file_));
    // Removing the killed writer's leftover temporary file lets the next round's wait see a file
    // from its own writer.
    fs::remove(tmp);
  }
}

}  // namespace
}  // namespace korvane
