// A day's log of a busy day handed out by the built binary: the archive comes whole and the
// process's memory does not grow with the file.
#include <zip.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <vector>

#include "tests/e2e/korvane_process.h"

namespace korvane::e2e {
namespace {

// A /proc/<pid>/status figure in bytes ("VmRSS", "VmHWM"); -1 when it cannot be read.
std::int64_t StatusBytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  return -1;
}

// Lines as the logger writes them, with numbers that change from line to line and a random
// token in each (request bodies carry ids and hashes), so that the archive stays larger than
// the growth allowed: an archive held in memory would show. Returns the CRC-32 of what was written.
std::uint32_t WriteDayLog(const fs::path& file, std::size_t bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::uint32_t crc = crc32(0, nullptr, 0);
  std::string chunk;
  std::size_t written = 0;
  static constexpr char kBase64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint64_t random = 0x9E3779B97F4A7C15ull;
  std::string token(64, ' ');
  for (std::uint64_t n = 0; written < bytes; ++n) {
    for (std::size_t i = 0; i < token.size(); ++i) {
      random ^= random << 13;
      random ^= random >> 7;
      random ^= random << 17;
      token[i] = kBase64[random >> 58];
    }
    chunk += "[2024-05-01 13:" + std::to_string(10 + n % 50) + ":" + std::to_string(10 + n % 47) +
             "." + std::to_string(100 + n % 900) + "]: [" + std::to_string(1714557600123 + n) +
             "] REST POST /TradeOperation from 127.0.0.1: {\"kkm_ofd_id\": " +
             std::to_string(3000 + n % 17) + ", \"sum\": " + std::to_string(n % 100000) +
             ", \"uid\": \"" + token + "\"}\n";
    if (chunk.size() >= (1u << 20) || written + chunk.size() >= bytes) {
      const std::size_t take = std::min(chunk.size(), bytes - written);
      out.write(chunk.data(), static_cast<std::streamsize>(take));
      crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(take));
      written += take;
      chunk.clear();
    }
  }
  return crc;
}

// The service started on SQLite at that port, logging everything to its files, with the
// administrator's PIN 5824; false when it does not answer Ping.
bool StartOnSQLite(TKorvaneProcess& p, std::uint16_t port) {
  p.SetEnv("KORVANE_ADMIN_PIN", "5824");
  std::ofstream(p.Dir() / "Korvane.conf")
      << "{\"http_port\": " << port
      << ", \"log_level_to_file\": 2, \"log_level_to_screen\": 0, \"db_driver\": \"SQLite\","
         " \"db_name\": \"KRVNE\"}";
  p.Start();
  return p.WaitForPing(port);
}

TEST(LogFile, A200MBLogIsSentWithoutTheProcessGrowingBy64MB) {
  constexpr std::size_t kLogBytes = 200u << 20;
  constexpr std::int64_t kGrowthLimit = 64 << 20;
  TKorvaneProcess p("logfile");
  const std::uint16_t port = FreePort();
  ASSERT_TRUE(StartOnSQLite(p, port)) << p.Stdout();
  const std::uint32_t crc =
      WriteDayLog(p.Dir() / "Omvela" / "LOGS" / "2024-05-01" / "2024-05-01_Korvane.log", kLogBytes);

  const std::int64_t before = StatusBytes(p.Pid(), "VmRSS");
  ASSERT_GT(before, 0);
  // The peak from here on: writing 5 resets the process's high-water mark of its resident set.
  std::ofstream("/proc/" + std::to_string(p.Pid()) + "/clear_refs") << "5";
  const auto zip = Http(port, "POST", "/GetLogFile", R"({"p": "cc", "d": "2024-05-01"})",
                        "Authorization: Bearer 5824\r\n");
  const std::int64_t peak = StatusBytes(p.Pid(), "VmHWM");
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->status, 200) << zip->body.substr(0, 300);
  std::printf("resident set %lld kB, peak growth %lld kB\n", static_cast<long long>(before / 1024),
              static_cast<long long>((peak - before) / 1024));
  if (BinarySizesMeanSomething()) {
    EXPECT_LT(peak - before, kGrowthLimit) << "resident set grew from " << before / 1024
                                           << " kB to a peak of " << peak / 1024 << " kB";
  }

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(zip->body.data(), zip->body.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(archive, nullptr) << zip_error_strerror(&error);
  ASSERT_EQ(zip_get_num_entries(archive, 0), 1);
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(archive, 0, 0, &st), 0);
  EXPECT_EQ(std::string(st.name), "2024-05-01_Korvane.log");
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  EXPECT_EQ(st.size, kLogBytes);
  EXPECT_EQ(st.crc, crc);
  EXPECT_GT(st.comp_size, static_cast<zip_uint64_t>(kGrowthLimit)) << "the archive must not fit";
  // What inflates is the file, byte for byte.
  zip_file_t* entry = zip_fopen_index(archive, 0, 0);
  ASSERT_NE(entry, nullptr);
  std::vector<char> buffer(1u << 20);
  std::uint32_t inflated_crc = crc32(0, nullptr, 0);
  std::uint64_t inflated = 0;
  for (zip_int64_t n; (n = zip_fread(entry, buffer.data(), buffer.size())) > 0; inflated += n)
    inflated_crc =
        crc32(inflated_crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
  zip_fclose(entry);
  EXPECT_EQ(inflated, kLogBytes);
  EXPECT_EQ(inflated_crc, crc);
  zip_close(archive);
}

// The service's own logs hold every tenant's requests: another tenant's administrator is refused
// them with 71, the administrator the service made at start gets them.
TEST(LogFile, TheServiceLogsAreTheDefaultAdministratorsAlone) {
  TKorvaneProcess p("logfile_tenants");
  const std::uint16_t port = FreePort();
  ASSERT_TRUE(StartOnSQLite(p, port)) << p.Stdout();
  const auto saved = Http(port, "POST", "/SaveOperator",
                          R"({"name": "B", "access_pin": "6161", "role": 1, "bindings": []})",
                          "Authorization: Bearer 5824\r\n");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  for (const char* log : {"CC", "DB"}) {
    SCOPED_TRACE(log);
    const std::string body = std::string(R"({"p": ")") + log + "\"}";
    const auto other = Http(port, "POST", "/GetLogFile", body, "Authorization: Bearer 6161\r\n");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 401);
    EXPECT_NE(other->body.find("\"response_code\": 71"), std::string::npos) << other->body;
  }
  const auto own =
      Http(port, "POST", "/GetLogFile", R"({"p": "CC"})", "Authorization: Bearer 5824\r\n");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200) << own->body.substr(0, 300);
  EXPECT_EQ(own->body.substr(0, 4), std::string("PK\x03\x04", 4));
}

}  // namespace
}  // namespace korvane::e2e
