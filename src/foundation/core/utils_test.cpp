#include "foundation/core/utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/core/datetime.h"
#include "foundation/core/env_settings.h"
#include "foundation/core/format.h"
#include "foundation/core/main_thread.h"

namespace korvane {
namespace {

TEST(Utils, SmallRoutines) {
  const std::vector<std::int64_t> v = {7, 3, 7};
  EXPECT_EQ(IndexOfInt64(7, v, 0), 2);
  EXPECT_EQ(IndexOfInt64(7, v, 3), -1);
  EXPECT_EQ(IndexOfInt64(7, {}, 0), -1);
  EXPECT_FALSE(ContainsInt64(3, v, 2));
  EXPECT_TRUE(ContainsInt64(3, v, 1));
  EXPECT_EQ(MD5Hex("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(MD5Hex("\xD0\x96"), MD5Hex("?"));  // one non-ASCII character is one "?"
  EXPECT_EQ(GetPlatformNames(), std::vector<std::string>{"LINUX"});
}

TEST(Utils, NodeIdentity) {
  ClearNodeIdentity();
  InitNodeIdentity();
  const std::string first = NodeIdentity().FGUID;
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // Two instances started in the same millisecond still differ: the random part is OS-seeded.
  ClearNodeIdentity();
  InitNodeIdentity();
  EXPECT_NE(NodeIdentity().FGUID, first);
  for (const auto& a : NodeIdentity().FAddressList) EXPECT_NE(a.rfind("127.", 0), 0u) << a;
  if (!NodeIdentity().FAddressList.empty())
    EXPECT_EQ(NodeIdentity().FHostIP, NodeIdentity().FAddressList.front());
  else
    EXPECT_TRUE(NodeIdentity().FHostIP.empty());
}

TEST(DateTime, UnixMsAndCalendar) {
  const TDateTime epoch = EncodeDateTime({1970, 1, 1});
  EXPECT_EQ(DateTimeToUnixMs(epoch), 0);
  EXPECT_EQ(DateTimeToUnixMs(EncodeDateTime({1970, 1, 2})), kMsPerDay);
  // Before 1970 the difference is still counted as a positive number of milliseconds.
  EXPECT_EQ(DateTimeToUnixMs(EncodeDateTime({1969, 12, 31})), kMsPerDay);
  TManualClock clock(EncodeDateTime({2024, 5, 1, 13, 45, 10, 123}));
  SetClock(&clock);
  EXPECT_EQ(DateTimeToUnixMs(TDateTime{}), DateTimeToUnixMs(clock.Now()));
  SetClock(nullptr);

  EXPECT_FALSE(TryEncodeDateTime({2023, 2, 29}));
  EXPECT_TRUE(TryEncodeDateTime({2024, 2, 29}));
  EXPECT_FALSE(TryEncodeDateTime({2024, 1, 1, 24}));
  const TDateTime t = EncodeDateTime({2024, 12, 31, 23, 59, 59, 999});
  EXPECT_EQ(FormatLogStamp(t), "2024-12-31 23:59:59.999");
  EXPECT_EQ(FormatIsoDateTime(TDateTime{t.ms + 1}), "2025-01-01T00:00:00.000");
  EXPECT_EQ(FormatIsoDateTime(TDateTime{}), "1899-12-30T00:00:00.000");
  EXPECT_EQ(FormatIsoDateTime(TDateTime{-kMsPerDay}), "1899-12-29T00:00:00.000");
}

TEST(DateTime, ParseForms) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: not a date
  } cases[] = {
      {"2024-05-01T10:20:30.123", "2024-05-01T10:20:30.123"},
      {"2024-05-01T10:20:30", "2024-05-01T10:20:30.000"},
      {"2024-05-01", "2024-05-01T00:00:00.000"},
      {"2024-05-01 10:20", "2024-05-01T10:20:00.000"},
      {"10:20:30", "1899-12-30T10:20:30.000"},
      {"2023-02-29", nullptr},
      {"2024-05-01T24:00:00", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto dt = ParseIsoDateTime(c.text);
    if (!c.expected) {
      EXPECT_FALSE(dt) << c.text;
    } else {
      ASSERT_TRUE(dt) << c.text;
      EXPECT_EQ(FormatIsoDateTime(*dt), c.expected) << c.text;
    }
  }
  // An offset names a real instant: it comes back as local time of the same instant.
  auto utc = ParseIsoDateTime("2024-05-01T10:20:30.000Z");
  auto plus = ParseIsoDateTime("2024-05-01T15:20:30.000+05:00");
  ASSERT_TRUE(utc && plus);
  EXPECT_EQ(*utc, *plus);
  EXPECT_EQ(LocalToUtcMs(*utc), DateTimeToUnixMs(EncodeDateTime({2024, 5, 1, 10, 20, 30})));
}

TEST(Format, ArgumentsAndErrors) {
  EXPECT_EQ(Format("[%d] [%s] %s://%s", {42, "GET", "http", std::string("h")}),
            "[42] [GET] http://h");
  EXPECT_EQ(Format("%x %X %05d %-3s| %.2f %%", {255, 255, 42, "a", 1.005}),
            "ff FF 00042 a  | 1.00 %");  // 1.005 is 1.00499... in binary
  EXPECT_EQ(Format("%d", {-7}), "-7");
  EXPECT_EQ(Format("%s", {true}), "True");
  EXPECT_THROW(Format("%d", {"text"}), TFormatError);
  EXPECT_THROW(Format("%s %s", {"one"}), TFormatError);
  EXPECT_THROW(Format("%q", {1}), TFormatError);
  EXPECT_THROW(Format("100%", {1}), TFormatError);
  // The rest of what the log formats use, as printf would write it.
  const std::pair<std::string, std::string> cases[] = {
      {Format("%5d|%-5d|%.3d|%-05d", {42, 42, 7, -3}), "   42|42   |007|-3   "},
      {Format("%05d|%u|%x|%08X", {-42, std::uint64_t{18446744073709551615ull}, -255, 48879}),
       "-0042|18446744073709551615|-ff|0000BEEF"},
      {Format("%.3s|%6s|%-6s|%s|%s", {"abcdef", "ab", "ab", 1.5, 12}), "abc|    ab|ab    |1.5|12"},
      {Format("%f|%.0f|%e|%g|%n|%8.3f", {2.5, 2.5, 1234.5, 0.1, 1500.5, -3.14159}),
       "2.50|2|1.23e+03|0.1|1500.50|  -3.142"},
      {Format("%d%%|%s", {std::int64_t{-9223372036854775807 - 1}, false}),
       "-9223372036854775808%|False"},
      // Zero padding fills the width even with a precision given, after the sign.
      {Format("%08.3d|%06.2d|%05.1x|%-08.3d|", {5, -7, -3, 5}), "00000005|-00007|-0003|005     |"},
      {Format("%u|%d|%08.2f|%06s", {-5, std::uint64_t{1} << 63, 2.5, "ab"}),
       "-5|9223372036854775808|    2.50|    ab"},
      // Width and precision of %s count characters: a cut never splits one.
      {Format("%.2s|%-4s|%3s", {"Ыштан", "Ыш", "қ"}), "Ыш|Ыш  |  қ"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
  EXPECT_THROW(Format("%f", {"x"}), TFormatError);
  EXPECT_THROW(Format("%.2", {1}), TFormatError);
}

// A main thread that falls behind makes writers wait: the backlog never grows past the cap.
TEST(MainThread, APosterWaitsOnceTheBacklogIsFull) {
  SetMainThread();
  std::vector<std::size_t> order;  // touched on the main thread only
  std::atomic<bool> filled{false}, returned{false};
  std::thread poster([&] {
    for (std::size_t i = 0; i < kMaxPostedBacklog; ++i)
      PostToMainThread([&, i] { order.push_back(i); });
    filled = true;
    PostToMainThread([&] { order.push_back(kMaxPostedBacklog); });
    returned = true;
  });
  while (!filled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);  // held until the main thread catches up
  RunMainThreadUntil([&] { return returned.load(); });
  poster.join();
  DrainMainThreadQueue();
  ASSERT_EQ(order.size(), kMaxPostedBacklog + 1);
  for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
}

TEST(MainThread, WorkRunsOnTheMainThreadInOrderAndErrorsTravelBack) {
  SetMainThread();
  constexpr int kThreads = 8, kItems = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> finished{0};
  std::atomic<bool> wrong_thread{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i)
        SyncInMainThread([&] {
          if (!IsMainThread()) wrong_thread = true;
          seen[t].push_back(i);  // no lock: only the main thread touches it
        });
      try {
        SyncInMainThread([] { throw std::runtime_error("boom"); });
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "boom") ++finished;
      }
    });
  RunMainThreadUntil([&] { return finished.load() == kThreads; });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(wrong_thread);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(seen[t][i], i);  // each caller's items in order
  }
  // On the main thread a procedure runs at once.
  bool ran = false;
  SyncInMainThread([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// A worker being stopped that still waits for a main-thread step: the main thread serves it while
// waiting for its end; another thread waiting for the same end only waits.
TEST(MainThread, AWorkerThatWaitsForTheMainThreadIsServedUntilItEnds) {
  SetMainThread();
  std::atomic<bool> ended{false}, watcher_saw_end{false};
  bool step_ran = false;
  std::thread worker([&] {
    SyncInMainThread([&] { step_ran = true; });
    ended = true;
  });
  std::thread watcher([&] {
    ServeMainThreadUntilEnded(ended);
    watcher_saw_end = ended.load();
  });
  ServeMainThreadUntilEnded(ended);
  worker.join();
  watcher.join();
  EXPECT_TRUE(step_ran);
  EXPECT_TRUE(watcher_saw_end);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST(EnvSettings, DefaultsOverridesAndUnknownNames) {
  unsetenv("KORVANE_UDP_PORT");
  EXPECT_EQ(EnvSetting("KORVANE_UDP_PORT"), "1986");
  EXPECT_EQ(EnvSetting("KORVANE_ADMIN_PIN"), "5824");
  setenv("KORVANE_UDP_PORT", "20001", 1);
  EXPECT_EQ(EnvSettingInt("KORVANE_UDP_PORT", 1, 65535), 20001);
  setenv("KORVANE_UDP_PORT", "99999", 1);
  EXPECT_EQ(EnvSettingInt("KORVANE_UDP_PORT", 1, 65535), 1986);  // out of range: the default
  setenv("KORVANE_UDP_PORT", "12ab", 1);
  EXPECT_EQ(EnvSettingInt("KORVANE_UDP_PORT", 1, 65535), 1986);
  unsetenv("KORVANE_UDP_PORT");
  EXPECT_THROW(EnvSetting("KORVANE_NO_SUCH_THING"), std::invalid_argument);
  for (const auto& s : EnvSettings()) EXPECT_TRUE(s.name.starts_with("KORVANE_")) << s.name;
}

}  // namespace
}  // namespace korvane
