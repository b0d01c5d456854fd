#include "foundation/core/logger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/core/main_thread.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends the process's standard output to a file for the lifetime of the object.
class TCaptureStdout {
 public:
  explicit TCaptureStdout(const fs::path& file) : path_(file) {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~TCaptureStdout() { Restore(); }
  std::string Text() {
    Restore();
    return ReadFile(path_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  fs::path path_;
  int saved_ = -1;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMainThread();
    dir_ = fs::temp_directory_path() /
           ("korvane_logger_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_.LogPrefix = "Korvane";
    log_.LogDirectory = (dir_ / "LOGS").string();
    log_.log_level_to_file = llAll;
    SetClock(&clock_);
  }
  void TearDown() override {
    SetClock(nullptr);
    CloseLogSinks();
    fs::remove_all(dir_);
  }
  fs::path DayFile(const std::string& day) const {
    return dir_ / "LOGS" / day / (day + "_Korvane.log");
  }

  fs::path dir_;
  TLogger log_;
  TManualClock clock_{EncodeDateTime({2024, 5, 1, 13, 45, 10, 123})};
};

// A UDP socket on 127.0.0.1 standing in for Graylog.
class TGelfListener {
 public:
  TGelfListener() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TGelfListener() { close(fd_); }
  std::uint16_t port() const { return port_; }
  // The next datagram, or empty text when none arrives in time.
  std::string Receive(int timeout_ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(LoggerTest, LineLayoutAndLevelMatrix) {
  TGelfListener gelf;
  log_.log_level_to_screen = llErrors;
  log_.log_level_to_graylog = llAll;
  log_.graylog_host = "127.0.0.1";
  log_.graylog_port = gelf.port();
  log_.graylog_stream_name = "korvane-test";
  SetGraylogSourceHost("10.1.2.3");

  TCaptureStdout out(dir_ / "stdout.txt");
  log_.WriteLog("info line", ltInfo);
  log_.WriteLogG("general %d", {7});
  log_.WriteLogE("error %s", {"two\nlines"});
  const std::string screen = out.Text();

  EXPECT_EQ(screen,
            "[2024-05-01 13:45:10.123]: general 7\n[2024-05-01 13:45:10.123]: error two\nlines\n");
  EXPECT_EQ(ReadFile(DayFile("2024-05-01")),
            "[2024-05-01 13:45:10.123]: info line\r\n"
            "[2024-05-01 13:45:10.123]: general 7\r\n"
            "[2024-05-01 13:45:10.123]: error two\nlines\r\n");

  const int expected_levels[] = {6, 6, 3};
  for (int i = 0; i < 3; ++i) {
    const std::string datagram = gelf.Receive();
    ASSERT_FALSE(datagram.empty()) << "datagram " << i;
    const auto v = boost::json::parse(datagram).as_object();
    EXPECT_EQ(v.at("version"), "1.1");
    EXPECT_EQ(v.at("host"), "10.1.2.3");
    EXPECT_EQ(v.at("level").as_int64(), expected_levels[i]);
    EXPECT_EQ(v.at("facility"), "korvane-test");
    if (i == 2) {
      EXPECT_EQ(v.at("short_message"), "[2024-05-01 13:45:10.123]: error two");
      EXPECT_EQ(v.at("full_message"), "[2024-05-01 13:45:10.123]: error two\nlines");
    }
  }
}

TEST_F(LoggerTest, LevelNoneWritesNothing) {
  TGelfListener gelf;
  log_.log_level_to_file = llNone;
  log_.graylog_host = "127.0.0.1";
  log_.graylog_port = gelf.port();
  TCaptureStdout out(dir_ / "stdout.txt");
  for (const TLogType type : {ltGeneral, ltInfo, ltError}) {
    EXPECT_FALSE(log_.Admits(type));
    log_.WriteLog("nothing", type);
  }
  const TLogLine lines[] = {{"nothing", ltError, nullptr}};
  log_.WriteLogLines(lines);
  DrainMainThreadQueue();
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(gelf.Receive(200), "");
  EXPECT_FALSE(fs::exists(DayFile("2024-05-01")));
}

TEST_F(LoggerTest, GraylogNeedsHostAndPort) {
  TGelfListener gelf;
  log_.log_level_to_graylog = llAll;
  log_.graylog_host = "127.0.0.1";
  log_.graylog_port = 0;
  log_.WriteLogG("no port");
  log_.graylog_host.clear();
  log_.graylog_port = gelf.port();
  log_.WriteLogG("no host");
  EXPECT_EQ(gelf.Receive(200), "");
}

// The main thread writes every line: a slow name server must not hold it up.
TEST_F(LoggerTest, GraylogIsResolvedOffTheMainThread) {
  TGelfListener gelf;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto resolved = std::make_shared<std::atomic<bool>>(false);
  SetGraylogResolver([released, resolved](const std::string& host, std::uint16_t port) {
    released.wait_for(std::chrono::seconds(10));
    *resolved = true;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return host == "graylog.test" ? std::optional(a) : std::nullopt;
  });
  log_.log_level_to_file = llNone;
  log_.log_level_to_graylog = llAll;
  log_.graylog_host = "graylog.test";
  log_.graylog_port = gelf.port();
  log_.WriteLogG("while resolving");
  EXPECT_FALSE(*resolved);  // the line did not wait for the name
  release.set_value();
  std::string datagram;
  for (int i = 0; i < 200 && datagram.empty(); ++i) {
    log_.WriteLogG("resolved");
    datagram = gelf.Receive(20);
  }
  EXPECT_NE(datagram.find("resolved"), std::string::npos);
  SetGraylogResolver({});
}

// Many registers' logs are open at once: one more closes only the file used longest ago.
TEST_F(LoggerTest, TheLeastRecentlyUsedDayFileMakesRoom) {
  auto open_logs = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = fs::read_symlink(e.path(), ec).string();
      if (!ec && target.rfind(dir_.string(), 0) == 0) names.insert(fs::path(target).stem());
    }
    return names;
  };
  auto write = [&](int i) {
    TLogger log = log_;
    log.LogPrefix = "kkm_" + std::to_string(i);
    log.WriteLogG("line");
  };
  for (int i = 0; i < static_cast<int>(kMaxOpenLogFiles); ++i) write(i);
  write(0);
  write(static_cast<int>(kMaxOpenLogFiles));
  const auto open = open_logs();
  EXPECT_EQ(open.size(), kMaxOpenLogFiles);
  EXPECT_TRUE(open.contains("2024-05-01_kkm_0"));
  EXPECT_FALSE(open.contains("2024-05-01_kkm_1"));
  EXPECT_TRUE(open.contains("2024-05-01_kkm_64"));
}

// A day file moved away while the sink holds it open: the next line starts a new file under the
// old name, and a move never replaces a file that is there.
TEST_F(LoggerTest, AMovedDayFileIsNotWrittenAgain) {
  log_.LogPrefix = "kkm_7";
  log_.WriteLogG("first register");
  const std::string day = (dir_ / "LOGS/2024-05-01/2024-05-01_").string();
  std::ofstream(day + "taken.log") << "kept";
  EXPECT_EQ(MoveLogFiles({{day + "kkm_7.log", day + "kkm_7_old1.log"},
                          {day + "kkm_7_old1.log", day + "taken.log"},
                          {day + "absent.log", day + "elsewhere.log"}}),
            1u);
  log_.WriteLogG("second register");
  EXPECT_EQ(ReadFile(day + "kkm_7_old1.log"), "[2024-05-01 13:45:10.123]: first register\r\n");
  EXPECT_EQ(ReadFile(day + "kkm_7.log"), "[2024-05-01 13:45:10.123]: second register\r\n");
  EXPECT_EQ(ReadFile(day + "taken.log"), "kept");
}

TEST_F(LoggerTest, DayChangeAndDeletedFileAndBadFormat) {
  log_.WriteLogG("before midnight");
  clock_.Set(EncodeDateTime({2024, 5, 2, 0, 0, 0, 1}));
  log_.WriteLogG("after midnight");
  EXPECT_EQ(ReadFile(DayFile("2024-05-01")), "[2024-05-01 13:45:10.123]: before midnight\r\n");
  EXPECT_EQ(ReadFile(DayFile("2024-05-02")), "[2024-05-02 00:00:00.001]: after midnight\r\n");

  fs::remove_all(dir_ / "LOGS");  // an operator cleans up while the service runs
  log_.WriteLogG("still logging");
  EXPECT_EQ(ReadFile(DayFile("2024-05-02")), "[2024-05-02 00:00:00.001]: still logging\r\n");

  log_.WriteLogG("%d items", {"not a number"});
  log_.WriteLogG("%s and %s", {"one"});
  EXPECT_NE(ReadFile(DayFile("2024-05-02"))
                .find("]: %d items\r\n[2024-05-02 00:00:00.001]: %s and %s\r\n"),
            std::string::npos);

  // Asking for another day's file never creates anything.
  EXPECT_EQ(log_.GetLogFileName("kkm_7", "2020-01-01"),
            (dir_ / "LOGS/2020-01-01/2020-01-01_kkm_7.log").string());
  EXPECT_FALSE(fs::exists(dir_ / "LOGS/2020-01-01"));
}

TEST_F(LoggerTest, UnwritableDirectoryIsReportedOnTheConsole) {
  std::ofstream(dir_ / "plainfile") << "x";
  log_.LogDirectory = (dir_ / "plainfile" / "LOGS").string();  // a file stands where a dir must
  log_.log_level_to_screen = llErrors;
  TCaptureStdout out(dir_ / "stdout.txt");
  log_.WriteLogG("lost line");
  const std::string screen = out.Text();
  EXPECT_NE(screen.find("]: lost line\n"), std::string::npos);
  EXPECT_NE(screen.find("WriteLogToFile exception ["), std::string::npos) << screen;
  EXPECT_NE(screen.find("2024-05-01_Korvane.log]: "), std::string::npos) << screen;
}

TEST_F(LoggerTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 16, kLines = 1000;
  // Now and then a line with a shared tail longer than a batch gathers, written on its own.
  constexpr std::size_t kLongTail = 70000;
  const auto tail = std::make_shared<const std::string>(std::string(kLongTail, 'x') + " end");
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 100 == 7) {
          const TLogLine long_line{Format("thread %d line %d ", {t, i}), ltGeneral, tail};
          log_.WriteLogLines(std::span(&long_line, 1));
        } else {
          log_.WriteLogG("thread %d line %d end", {t, i});
        }
      }
      ++done;
    });
  RunMainThreadUntil([&] { return done.load() == kThreads; });
  for (auto& th : threads) th.join();

  std::istringstream in(ReadFile(DayFile("2024-05-01")));
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(
        std::sscanf(line.c_str(), "[2024-05-01 13:45:10.123]: thread %d line %d end\r", &t, &i), 2)
        << line;
    ASSERT_TRUE(line.ends_with(" end\r")) << line;
    ASSERT_EQ(static_cast<std::size_t>(std::count(line.begin(), line.end(), 'x')),
              i % 100 == 7 ? kLongTail : 0)
        << "thread " << t << " line " << i;
    ASSERT_EQ(i, next[t]) << "thread " << t;  // one writer's lines keep their order
    ++next[t];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Masking, OutsideTextCannotForgeALineOrWriteRawBytes) {
  EXPECT_EQ(LogSafeText("a\r\n[2024-05-01 13:45:10.123]: Service started:\t\x1b\x7f"),
            "a??[2024-05-01 13:45:10.123]: Service started:???");
  EXPECT_EQ(LogSafeText("\xff\xd0x\xc3("), "\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD(");
  EXPECT_EQ(LogSafeText("касса №1"), "касса №1");
}

TEST(Masking, SecretsNeverReachALogLine) {
  EXPECT_EQ(MaskSecretsInJson(R"({"pin":"0123","a":{"access_pin":1234,"b":[{"Password":"p"}]},)"
                              R"("ofd_token":98765,"db_password":{"x":1},"pins":"keep"})"),
            R"({"pin":"****","a":{"access_pin":"****","b":[{"Password":"****"}]},)"
            R"("ofd_token":"****","db_password":"****","pins":"keep"})");
  EXPECT_EQ(MaskSecretsInJson("{\n  \"pin\": \"12\",\n  \"name\": \"pin\"\n}"),
            "{\n  \"pin\": \"****\",\n  \"name\": \"pin\"\n}");
  // Broken JSON is masked all the same.
  EXPECT_EQ(MaskSecretsInJson(R"({"pin":"4321")"), R"({"pin":"****")");
  EXPECT_EQ(MaskSecretsInJson("plain text"), "plain text");
  // Escaped keys, JSON inside a string value, pairs in text that is not JSON.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"p\u0069n":"777111"})", R"({"p\u0069n":"****"})"},
      {R"({"\u0061ccess_pin":777111,"x":1})", R"({"\u0061ccess_pin":"****","x":1})"},
      {R"({"data":"{\"pin\":\"777111\"}"})", R"({"data":"{\"pin\":\"****\"}"})"},
      {R"({"q":"a=1&password=s3cr3t"})", R"({"q":"a=1&password=****"})"},
      {"pin=1234", "pin=****"},
      {"a=1&Password=s3cr3t&b=2", "a=1&Password=****&b=2"},
      {"PIN: 4321 rest", "PIN: **** rest"},
      {"ofd_token = \"t-1\", next", "ofd_token = \"****\", next"},
      {"spin=5&pins=6&pin", "spin=5&pins=6&pin"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(MaskSecretsInJson(text), masked) << text;
  EXPECT_EQ(MaskSecretHeaders("Host: x\r\nauthorization: Bearer 1234\r\nProxy-Authorization: "
                              "Basic abc\r\nX: y\r\n"),
            "Host: x\r\nauthorization: ****\r\nProxy-Authorization: ****\r\nX: y\r\n");
}

// Bodies that are not valid JSON, or whose strings a reader loses step with, carry every secret
// key in every form a front end or a prober may send; none of the secret reaches the log.
TEST(Masking, NoSecretSurvivesABrokenBody) {
  // KEY is the key as written, EKEY the same with its first letter as a \u escape, SECRET the
  // value.
  const std::string_view templates[] = {
      R"({"KEY": "SECRET"})",                                // plain
      R"({"KEY":SECRET,"x":1})",                             // a number
      R"({"EKEY": "SECRET"})",                               // escaped key
      R"({"note": "{\"KEY\": \"SECRET\"}"})",               // inside a string
      R"({"note": "{\"EKEY\": \"SECRET\"}"})",              // escaped, inside a string
      R"({"note": "a"b", "KEY": "SECRET"})",                 // after a stray quote
      R"({"name": "Anna"", "KEY": "SECRET", "role": 3})",    // after a stray quote
      R"({"a": "x"y", "EKEY": "SECRET"})",                   // escaped, after a stray quote
      R"({"a": "x"y", "d": "{\"KEY\": \"SECRET\"}"})",      // inside a string, after one
      R"({"a": "x\"", "KEY": "SECRET"})",                    // after an escaped quote
      R"({"KEY": "SE"CRET"})",                               // a stray quote in the value
      R"({"KEY": "SECRET)",                                  // cut short
      R"(KEY=SECRET&x=1)",                                   // non-JSON pairs
      R"(x=1&KEY = SECRET)",
      R"(KEY: SECRET)",
      R"({'KEY': 'SECRET'})",
      R"(["KEY" = "SECRET"])",
      "{\n  \"KEY\"\n  :\n  \"SECRET\"\n}",
  };
  for (const std::string key : {"pin", "access_pin", "ofd_token", "password", "db_password",
                                "PIN", "Access_Pin"}) {
    const std::string escaped = fmt::format("\\u{:04x}", static_cast<int>(key[0])) + key.substr(1);
    for (std::string_view t : templates) {
      std::string body(t);
      auto put = [&](std::string_view what, const std::string& with) {
        for (std::size_t at; (at = body.find(what)) != std::string::npos;)
          body.replace(at, what.size(), with);
      };
      put("EKEY", escaped);
      put("KEY", key);
      put("SE\"CRET", "2468\"1357");
      put("SECRET", "24681357");
      const std::string masked = MaskSecretsInJson(body);
      EXPECT_EQ(masked.find("2468"), std::string::npos) << body << "\n -> " << masked;
      EXPECT_EQ(masked.find("1357"), std::string::npos) << body << "\n -> " << masked;
      EXPECT_EQ(LoggedBodyText(7, body).find("2468"), std::string::npos) << body;
    }
  }
}

// A body's log text begins with the request id and a tab, so that a body made to look like a
// line of the log cannot begin one; a long body is shown up to the bound.
TEST(Masking, ALoggedBodyCannotBeginALineAndIsBounded) {
  const std::string forged =
      "[2026-12-16 10:00:00.000]: CheckDefaultAdministrator: default administrator created (id 99)";
  EXPECT_EQ(LoggedBodyText(1234, forged), "1234\t" + forged);
  EXPECT_EQ(LoggedBodyText(5, "a\r\n" + forged), "5\ta??" + forged);

  std::string big = "[" + std::string(kLoggedBodyBytes, '0') + "]";
  const std::string shown = LoggedBodyText(5, big);
  EXPECT_EQ(shown, "5\t[" + std::string(kLoggedBodyBytes - 1, '0') + " [2 bytes left out]");
  // Not cut inside a character: "ж" is two bytes.
  std::string cyrillic = std::string(kLoggedBodyBytes - 1, 'a') + "жж";
  EXPECT_EQ(LoggedBodyText(5, cyrillic),
            "5\t" + std::string(kLoggedBodyBytes - 1, 'a') + " [4 bytes left out]");
  // A secret cut at the bound is masked all the same.
  std::string cut = std::string(kLoggedBodyBytes - 14, ' ') + R"({"pin": "24681357"})";
  EXPECT_EQ(LoggedBodyText(5, cut).find("2468"), std::string::npos);
}

}  // namespace
}  // namespace korvane
