// The korvane process as users run it: started in a directory of its own, driven over HTTP.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/e2e/korvane_process.h"
#include "tests/e2e/netns_pair.h"

namespace korvane::e2e {
namespace {

std::string Conf(std::uint16_t port, const std::string& driver = "SQLite") {
  return "{\"http_port\": " + std::to_string(port) +
         ", \"log_level_to_file\": 2, \"log_level_to_screen\": 1, \"db_driver\": \"" + driver +
         "\", \"db_name\": \"KRVNE\"}";
}

void WriteConf(const TKorvaneProcess& p, const std::string& text) {
  std::ofstream(p.Dir() / "Korvane.conf") << text;
}

std::vector<std::string> DbFiles(const TKorvaneProcess& p) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(p.Dir() / "Omvela"))
    if (e.path().extension() == ".db") names.push_back(e.path().filename().string());
  return names;
}

// A first start listens on the default port 8080: in a network namespace of the test's own,
// where no other process can hold it.
TEST(Startup, FirstStartInAnEmptyDirectoryWritesDefaultsAndServes) {
  TLoopbackNetns netns("kvfirst");
  TKorvaneProcess p("first");
  p.SetNetns(netns.Name());
  p.Start();
  ASSERT_TRUE(p.WaitForPing(8080)) << p.Stdout();
  struct stat st {};
  ASSERT_EQ(::stat((p.Dir() / "Korvane.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadText(p.Dir() / "Korvane.conf").find("\"http_port\": 8080"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(p.Dir() / "Omvela" / "LOGS"));
  const auto dbs = DbFiles(p);
  ASSERT_EQ(dbs.size(), 1u);
  EXPECT_TRUE(dbs[0].starts_with("KRVNE") && dbs[0].ends_with("V1.db")) << dbs[0];
  ASSERT_EQ(::stat((p.Dir() / "Omvela" / dbs[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the database is readable by others";
  // An encrypted file does not begin with the plain SQLite header.
  EXPECT_NE(ReadText(p.Dir() / "Omvela" / dbs[0]).substr(0, 15), "SQLite format 3");
  const std::string logs = p.AllLogs();
  EXPECT_NE(logs.find("]: Default settings initiated.\r\n"), std::string::npos);
  EXPECT_NE(logs.find("]: isSlave = False\r\n"), std::string::npos);
  EXPECT_NE(logs.find("]: Service started:\r\n"), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(), 0);
}

TEST(Startup, SecondStartReusesTheDatabaseAndSigtermStopsCleanly) {
  TKorvaneProcess p("second");
  const std::uint16_t port = FreePort();
  WriteConf(p, Conf(port));
  p.Start();
  ASSERT_TRUE(p.WaitForPing(port)) << p.Stdout();
  const auto first = DbFiles(p);
  ASSERT_EQ(first.size(), 1u);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(10)), 0);
  EXPECT_NE(p.Stdout().find("Korvane service stoped."), std::string::npos);

  p.Start();
  ASSERT_TRUE(p.WaitForPing(port)) << p.Stdout();
  EXPECT_EQ(DbFiles(p), first);
  p.Signal(SIGINT);
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(10)), 0);
}

// A stray file beside the database, with a name that sorts later, is the one the start takes:
// the log names the file chosen, and the failure to open it names it too.
TEST(Startup, TheChosenDatabaseFileIsNamedInTheLogAndInItsFailure) {
  TKorvaneProcess p("strayfile");
  const std::uint16_t port = FreePort();
  WriteConf(p, Conf(port));
  p.Start();
  ASSERT_TRUE(p.WaitForPing(port)) << p.Stdout();
  const auto dbs = DbFiles(p);
  ASSERT_EQ(dbs.size(), 1u);
  EXPECT_NE(p.AllLogs().find("]: Database file: " + (p.Dir() / "Omvela" / dbs[0]).string() +
                             "\r\n"),
            std::string::npos)
      << p.AllLogs();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.WaitExit(), 0);

  const fs::path stray = p.Dir() / "Omvela" / "KRVNE9999999999999V1.db";
  std::ofstream(stray) << std::string(8192, 'x');
  p.Start();
  EXPECT_EQ(p.WaitExit(), 1);
  const std::string logs = p.AllLogs();
  EXPECT_NE(logs.find("]: Database file: " + stray.string() + "\r\n"), std::string::npos);
  EXPECT_NE(logs.find("file is encrypted or is not a database (database file " + stray.string() +
                      ")"),
            std::string::npos)
      << logs;
}

TEST(Startup, SettingsThatNameADriverAreNotRewritten) {
  TKorvaneProcess p("pg");
  const std::string text = R"({"db_driver": "PG", "db_host": "127.0.0.1", "db_port": 1})";
  WriteConf(p, text);
  p.Start();
  EXPECT_NE(p.WaitExit(), 0);  // nothing listens on port 1: the tables cannot be created
  EXPECT_EQ(ReadText(p.Dir() / "Korvane.conf"), text);
  EXPECT_NE(p.Stdout().find("Korvane service stoped."), std::string::npos);
}

TEST(Startup, AnUnreadableSettingsFileIsKeptAsBadAndReplacedByDefaults) {
  // The defaults name port 8080 (see the first start); the process is stopped as soon as the
  // files are there.
  TLoopbackNetns netns("kvbad");
  TKorvaneProcess p("bad");
  p.SetNetns(netns.Name());
  WriteConf(p, "this is { not json");
  p.Start();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Done once the defaults are written and the start has gone on to its next lines.
  while (p.AllLogs().find("TKorvaneMain.Create: OK") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  p.Kill();
  EXPECT_EQ(ReadText(p.Dir() / "Korvane.conf.bad"), "this is { not json");
  EXPECT_NE(ReadText(p.Dir() / "Korvane.conf").find("\"db_driver\": \"SQLite\""),
            std::string::npos);
  EXPECT_NE(p.AllLogs().find("cannot be read; kept as"), std::string::npos);
}

TEST(Startup, AFailedStartEndsWithANonZeroStatus) {
  {
    TKorvaneProcess p("oracle");
    WriteConf(p, Conf(FreePort(), "Oracle"));
    p.Start();
    EXPECT_EQ(p.WaitExit(), 1);
    EXPECT_NE(p.AllLogs().find("]: <Processor.Start> ERROR [19 / Exception] db_error\r\n"),
              std::string::npos)
        << p.AllLogs();
    EXPECT_NE(p.Stdout().find("Korvane service stoped."), std::string::npos);
  }
  {
    TKorvaneProcess p("busyport");
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    WriteConf(p, Conf(ntohs(a.sin_port)));
    p.Start();
    EXPECT_EQ(p.WaitExit(), 1);
    ::close(fd);
    EXPECT_NE(p.AllLogs().find("]: <Processor.Start> ERROR [0 / "), std::string::npos);
    EXPECT_NE(p.Stdout().find("Korvane service stoped."), std::string::npos);
  }
}

// Absent keys read as zero: without this check the service would listen on a port the system
// picks and announce it as ":0". The file names no log level, so every sink is off and the
// reason reaches stderr only; with a file sink on it is in the log as well.
TEST(Startup, APortOutsideTheRangeFailsTheStart) {
  const std::string reason = "Settings: http_port 0 is outside 1-65535; the service does not start";
  {
    TKorvaneProcess p("port0");
    WriteConf(p, R"({"db_driver":"SQLite"})");
    p.Start();
    EXPECT_EQ(p.WaitExit(), 1);
    EXPECT_NE(p.Stdout().find(reason + "\n"), std::string::npos) << p.Stdout();
    EXPECT_EQ(p.Stdout().find("Service started:"), std::string::npos);
    EXPECT_NE(p.Stdout().find("Korvane service stoped."), std::string::npos);
  }
  {
    TKorvaneProcess p("port0file");
    WriteConf(p, R"({"db_driver":"SQLite","log_level_to_file":1})");
    p.Start();
    EXPECT_EQ(p.WaitExit(), 1);
    EXPECT_NE(p.AllLogs().find("]: " + reason + "\r\n"), std::string::npos) << p.AllLogs();
    EXPECT_EQ(p.AllLogs().find("Service started:"), std::string::npos);
  }
}

TEST(Startup, LogsNeverShowSecrets) {
  TKorvaneProcess p("secrets");
  const std::uint16_t port = FreePort();
  WriteConf(p, Conf(port));
  p.SetEnv("KORVANE_ADMIN_PIN", "605142");
  p.Start();
  ASSERT_TRUE(p.WaitForPing(port));
  auto a = Http(port, "POST", "/Ping",
                R"({"pin":"918273","nested":{"access_pin":"918273",)"
                R"("list":[{"password":"918273"}]}})",
                "Authorization: Bearer 918273\r\nProxy-Authorization: Basic 918273\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  auto g = Http(port, "GET", "/Ping?pin=918273&db_password=918273");
  ASSERT_TRUE(g);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(), 0);
  const std::string logs = p.AllLogs();
  EXPECT_NE(logs.find("RequestBody"), std::string::npos);
  EXPECT_EQ(logs.find("918273"), std::string::npos) << logs;
  EXPECT_EQ(p.Stdout().find("918273"), std::string::npos);
  // The default administrator was made at start, and its PIN shows nowhere either.
  EXPECT_NE(logs.find("default administrator created"), std::string::npos);
  EXPECT_EQ(logs.find("605142"), std::string::npos);
  EXPECT_EQ(p.Stdout().find("605142"), std::string::npos);
}

}  // namespace
}  // namespace korvane::e2e
