// The tree `cmake --install` makes, in a prefix of its own far from the build: its binary finds
// its fonts beside itself and draws a receipt zbar reads; without fonts it still starts, and its
// log and every image request name the folders it looked in. Where systemd is installed, it takes
// the sample unit without a complaint and rates its sandbox below 4.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "rendering/testing/png_reading.h"
#include "tests/e2e/e2e_service.h"
#include "tests/fakes/trade_requests.h"

namespace korvane::e2e {
namespace {

constexpr std::uint32_t kOfdId = 700321;

// A fresh prefix with the installed tree; empty text when the install went well, else its output.
std::string Install(const fs::path& prefix) {
  fs::remove_all(prefix);
  const fs::path out = prefix.string() + ".install.txt";
  const std::string cmd = ShellQuoted(KORVANE_CMAKE) + " --install " +
                          ShellQuoted(KORVANE_BUILD_TREE) + " --prefix " +
                          ShellQuoted(prefix.string()) + " >" + ShellQuoted(out.string()) + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::string text = ReadText(out);
  fs::remove(out);
  return rc == 0 ? std::string() : text.empty() ? "cmake --install failed" : text;
}

// A command line's exit status and its output, standard error included.
struct TShellRun {
  int status = -1;
  std::string output;
};
TShellRun RunShell(const std::string& command) {
  TShellRun run;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) run.output.append(buf, n);
    const int status = ::pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return run;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = fs::temp_directory_path() / ("korvane_prefix_" + std::to_string(::getpid()));
    ASSERT_EQ(Install(prefix_), "");
    svc_ = std::make_unique<TE2eService>("installed", db_, ofd_.Port());
    svc_->Process().SetBinary((prefix_ / "bin" / "korvane").string());
    svc_->Process().SetEnv("KORVANE_FONT_DIR", "");  // whatever the machine sets
  }
  void TearDown() override {
    svc_.reset();
    if (!std::getenv("KORVANE_KEEP_TEST_DIR")) fs::remove_all(prefix_);
  }
  fs::path Fonts() const { return prefix_ / "share" / "korvane" / "fonts"; }

  fs::path prefix_;
  TE2eDatabase db_{TDbKind::kSQLite, "installed"};
  TE2eOfd ofd_;
  std::unique_ptr<TE2eService> svc_;
};

TEST_F(InstallTest, TheInstalledTreeDrawsAReceiptThatZbarReads) {
  EXPECT_TRUE(fs::is_regular_file(Fonts() / "UbuntuMono-Regular.ttf"));
  // The sample unit names the installed binary, a working directory, the secrets' file and the
  // signal that stops the service cleanly.
  const std::string unit = ReadText(prefix_ / "share" / "korvane" / "korvane.service");
  EXPECT_NE(unit.find("\nExecStart=" + (prefix_ / "bin" / "korvane").string() + "\n"),
            std::string::npos)
      << unit;
  for (const char* line : {"\nWorkingDirectory=/var/lib/korvane\n", "\nStateDirectory=korvane\n",
                           "\nEnvironmentFile=/etc/korvane/korvane.env\n", "\nKillSignal=SIGTERM\n",
                           "\nUser=korvane\n",
                           // a start before the database is up is tried again, without end
                           "\nAfter=network-online.target postgresql.service mariadb.service\n",
                           "\nRestart=on-failure\n", "\nStartLimitIntervalSec=0\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;

  ASSERT_TRUE(svc_->Start()) << svc_->Process().Stdout();
  EXPECT_EQ(svc_->Process().AllLogs().find("cannot be drawn"), std::string::npos);
  ASSERT_EQ(svc_->Call("SaveKKM", Body({{"ofd_id", kOfdId}, {"ofd_uid", kFakeOfdUid}})).code, 0);
  const TAnswer sold = svc_->Call("TradeOperation", Body(fakes::CashSaleBody(kOfdId)));
  ASSERT_EQ(sold.code, 0) << sold;
  const TAnswer image = svc_->Call(
      "GetDocumentImage",
      Body({{"kkm_ofd_id", kOfdId},
            {"fr_shift_number", sold.data.at("fr_shift_number")},
            {"shift_document_number", sold.data.at("shift_document_number")},
            {"is_original", true}}));
  ASSERT_EQ(image.status, 200) << image;
  EXPECT_EQ(render_test::DecodeQR(image.body), sold.data.at("qr_code").as_string());
  EXPECT_EQ(svc_->Stop(), 0);
}

// The installed unit as systemd reads it: no key it ignores or refuses, and the sandbox rated
// below 4 of systemd's 10 for exposure.
TEST_F(InstallTest, TheSampleUnitPassesSystemdsChecks) {
  const TShellRun which = RunShell("command -v systemd-analyze");
  if (which.status != 0) {
    std::fprintf(stderr, "\n*** systemd-analyze is not installed: the sample systemd unit is NOT "
                         "checked on this machine ***\n\n");
    GTEST_SKIP() << "systemd-analyze is not installed: the sample systemd unit is NOT checked";
  }
  const std::string unit = (prefix_ / "share" / "korvane" / "korvane.service").string();
  const TShellRun verify = RunShell("systemd-analyze verify " + ShellQuoted(unit));
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output, "") << "every line of systemd-analyze verify is a fault of the unit";

  const TShellRun security = RunShell("systemd-analyze security --no-pager --offline=yes " +
                            ShellQuoted(unit));
  ASSERT_EQ(security.status, 0) << security.output;
  const std::string overall = "Overall exposure level for korvane.service: ";
  const auto at = security.output.find(overall);
  ASSERT_NE(at, std::string::npos) << security.output;
  const double exposure = std::strtod(security.output.c_str() + at + overall.size(), nullptr);
  EXPECT_GT(exposure, 0.0) << security.output;
  EXPECT_LT(exposure, 4.0) << security.output;
}

TEST_F(InstallTest, AStartWithoutFontsNamesTheFoldersTriedAndImagesSayWhy) {
  fs::remove_all(Fonts());
  const fs::path empty = svc_->Process().Dir() / "no-fonts-here";
  fs::create_directories(empty);
  svc_->Process().SetEnv("KORVANE_FONT_DIR", empty.string());
  ASSERT_TRUE(svc_->Start()) << svc_->Process().Stdout();  // everything but images works
  const std::string folders = "\"" + empty.string() + "\", \"" + Fonts().string() + "\"";
  const std::string logs = svc_->Process().AllLogs();
  const auto at = logs.find("Document images cannot be drawn: Ubuntu Mono");
  ASSERT_NE(at, std::string::npos) << logs;
  const std::string line = logs.substr(at, logs.find('\n', at) - at);
  EXPECT_NE(line.find(": " + folders + "\r"), std::string::npos)
      << line << "\nthe folders tried, and nothing of the build tree: the binary is not in it";
  EXPECT_LT(line.find("KORVANE_FONT_DIR"), line.find(folders));

  EXPECT_EQ(svc_->Call("GetKKMList", "{}").code, 0);
  const TAnswer image = svc_->Call(
      "GetDocumentImage", Body({{"kkm_ofd_id", kOfdId}, {"fr_shift_number", 1},
                                {"shift_document_number", 1}}));
  EXPECT_EQ(image.status, 500) << image;
  EXPECT_EQ(image.code, 29) << image;
  ASSERT_TRUE(image.data.is_string()) << image;
  EXPECT_NE(std::string(image.data.as_string()).find(folders), std::string::npos) << image;
  EXPECT_EQ(svc_->Stop(), 0);
}

}  // namespace
}  // namespace korvane::e2e
