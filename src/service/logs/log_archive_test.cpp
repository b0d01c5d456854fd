/*
 * Tests the log hand-out helpers on a throwaway tree under the system temp directory, named after
 * the process ID. The fixture gives the logger the prefix "Korvane" and a LOGS folder with one day
 * folder; each test adds the files it needs. The tests cover aliasing, the day fallback, path
 * refusal including planted links, the archive's contents and its removal, the set-aside naming,
 * and the download header.
 */
#include "service/logs/log_archive.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/core/main_thread.h"

namespace korvane {
namespace {
namespace fs = std::filesystem;

class LogArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("logarchive-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process ID may have left, so that
    // create_directories and the link creation start from nothing.
    fs::remove_all(root_);
    fs::create_directories(root_ / "LOGS" / "2024-05-01");
    logger_.LogPrefix = "Korvane";
    logger_.LogDirectory = (root_ / "LOGS").string();
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path root_;
  TLogger logger_;
};

TEST(LogNameTest, AliasesAndDayMask) {
  EXPECT_EQ(LogNameAlias("CC"), "Korvane");
  EXPECT_EQ(LogNameAlias("fP"), "Korvane");
  EXPECT_EQ(LogNameAlias("Db"), "database");
  EXPECT_EQ(LogNameAlias("kkm_123"), "kkm_123");
  EXPECT_EQ(LogNameAlias(""), "");

  const TDateTime now = EncodeDateTime({2025, 3, 9, 12, 0, 0, 0});
  // Only the mask is checked at this step, so an impossible month survives; the digit check
  // happens later, in ResolveLogFile.
  EXPECT_EQ(LogDayOrToday("2024-13-99", now), "2024-13-99");  // fits the mask: kept as given
  EXPECT_EQ(LogDayOrToday("yesterday", now), "2025-03-09");
  EXPECT_EQ(LogDayOrToday("", now), "2025-03-09");
  EXPECT_EQ(LogDayOrToday("2024/05/01", now), "2025-03-09");
}

TEST_F(LogArchiveTest, ResolvesOnlyNamesAndDaysInsideTheLogDirectory) {
  const auto own = ResolveLogFile(logger_, "", "2024-05-01");
  ASSERT_TRUE(own);
  EXPECT_EQ(fs::path(*own).filename(), "2024-05-01_Korvane.log");
  // Resolving never checks that the file exists, and this day has digits at every mask place.
  EXPECT_TRUE(ResolveLogFile(logger_, "kkm_42", "2024-13-99"));  // absent files still resolve

  // A link planted in the day folder that leads out of the log directory.
  Write(root_ / "secret.txt", "secret");
  // The link's name passes every name check, so only its resolved target outside LOGS can cause
  // the refusal.
  fs::create_symlink(root_ / "secret.txt",
                     root_ / "LOGS" / "2024-05-01" / "2024-05-01_planted.log");

  struct Case {
    std::string name, day;
  };
  const Case refused[] = {
      {"../secret", "2024-05-01"},   {"..\\secret", "2024-05-01"},
      {"/etc/passwd", "2024-05-01"}, {std::string("Korvane\0x", 9), "2024-05-01"},
      {"Kor.vane", "2024-05-01"},    {"Korvane", "../../..//"},
      {"Korvane", "2024-05-0/"},     {"Korvane", "..-..-/..."},
      {"Korvane", "/etc/passw"},     {"planted", "2024-05-01"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(ResolveLogFile(logger_, c.name, c.day)) << c.name << " " << c.day;
  }
}

TEST_F(LogArchiveTest, ArchiveHoldsTheFileDeflatedUnderItsName) {
  const fs::path file = root_ / "LOGS" / "2024-05-01" / "2024-05-01_Korvane.log";
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += "[2024-05-01 10:00:00.000]: line " + std::to_string(i) + "\r\n";
  Write(file, text);

  TTemporaryFile archive = WriteLogArchive(file.string(), "2024-05-01_Korvane.log", root_.string());
  const std::string archive_path = archive.Path();
  ASSERT_TRUE(fs::exists(archive_path));
  // Two thousand near-identical lines shrink well under deflate; a stored (uncompressed) entry
  // would fail this bound.
  EXPECT_LT(fs::file_size(archive_path), text.size() / 4);

  int error = 0;
  zip_t* zip = zip_open(archive_path.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip_get_num_entries(zip, 0), 1);
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(zip, 0, 0, &st), 0);
  EXPECT_STREQ(st.name, "2024-05-01_Korvane.log");
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  // The entry's uncompressed size equals the whole text, so every byte present at open was read.
  ASSERT_EQ(st.size, text.size());
  std::string back(st.size, '\0');
  zip_file_t* entry = zip_fopen_index(zip, 0, 0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(zip_fread(entry, back.data(), back.size()), static_cast<zip_int64_t>(back.size()));
  zip_fclose(entry);
  zip_close(zip);
  EXPECT_EQ(back, text);

  { TTemporaryFile gone = std::move(archive); }
  EXPECT_FALSE(fs::exists(archive_path));
}

TEST_F(LogArchiveTest, MissingOrLinkedFileFails) {
  EXPECT_THROW(WriteLogArchive((root_ / "LOGS" / "nope.log").string(), "nope.log", root_.string()),
               std::runtime_error);
  Write(root_ / "secret.txt", "secret");
  const fs::path link = root_ / "LOGS" / "2024-05-01" / "2024-05-01_link.log";
  fs::create_symlink(root_ / "secret.txt", link);
  // The path is a link, so open with O_NOFOLLOW fails and WriteLogArchive throws before reading.
  EXPECT_THROW(WriteLogArchive(link.string(), "x.log", root_.string()), std::runtime_error);
}

// A register number added again: every day of its log goes aside under one name that no day uses
// yet; other registers' logs and folders that are no day stay.
TEST_F(LogArchiveTest, SetsAsideEveryDayOfANumbersLogUnderOneFreeName) {
  SetMainThread();
  const fs::path logs = root_ / "LOGS";
  for (const char* day : {"2024-05-02", "2024-05-03"}) fs::create_directories(logs / day);
  fs::create_directories(logs / "kkm_42");
  Write(logs / "2024-05-01" / "2024-05-01_kkm_42.log", "first day");
  Write(logs / "2024-05-03" / "2024-05-03_kkm_42.log", "third day");
  Write(logs / "2024-05-02" / "2024-05-02_kkm_42_old1.log", "set aside before");
  Write(logs / "2024-05-01" / "2024-05-01_kkm_420.log", "another register");
  Write(logs / "kkm_42" / "kkm_42_kkm_42.log", "no day");

  bool moved_all = false;
  // old1 is already used on 2024-05-02, so k=2 is chosen, even though old1 is free on the two days
  // being moved.
  EXPECT_EQ(SetAsideRegisterLog(logger_, 42, moved_all), "kkm_42_old2");
  EXPECT_TRUE(moved_all);
  EXPECT_FALSE(fs::exists(logs / "2024-05-01" / "2024-05-01_kkm_42.log"));
  EXPECT_FALSE(fs::exists(logs / "2024-05-03" / "2024-05-03_kkm_42.log"));
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(logs / "2024-05-01" / "2024-05-01_kkm_42_old2.log"), "first day");
  EXPECT_EQ(read(logs / "2024-05-03" / "2024-05-03_kkm_42_old2.log"), "third day");
  EXPECT_EQ(read(logs / "2024-05-02" / "2024-05-02_kkm_42_old1.log"), "set aside before");
  EXPECT_EQ(read(logs / "2024-05-01" / "2024-05-01_kkm_420.log"), "another register");
  // The kkm_42 folder is not named like a day, so its file keeps its name.
  EXPECT_TRUE(fs::exists(logs / "kkm_42" / "kkm_42_kkm_42.log"));
  // A number with no log of its own keeps its files' names.
  EXPECT_EQ(SetAsideRegisterLog(logger_, 42, moved_all), "");
  // The file name for 4 is built as kkm_4 exactly, so kkm_420 is not matched and stays.
  EXPECT_EQ(SetAsideRegisterLog(logger_, 4, moved_all), "");
  EXPECT_TRUE(fs::exists(logs / "2024-05-01" / "2024-05-01_kkm_420.log"));
}

TEST(LogArchiveDispositionTest, NamesTheZip) {
  EXPECT_EQ(LogArchiveDisposition("2024-05-01_Korvane.log"),
            "attachment; filename=\"2024-05-01_Korvane.zip\"");
}

}  // namespace
}  // namespace korvane
