// The logger: one small record per log name, three sinks (console, daily file, Graylog), every
// line written on the main thread one at a time.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/datetime.h"
#include "foundation/core/format.h"

namespace korvane {

enum TLogType : std::uint8_t { ltGeneral = 0, ltInfo = 1, ltError = 2 };
enum TLogLevel : std::uint8_t { llNone = 0, llErrors = 1, llAll = 2 };

// llAll admits every line, llErrors general and error lines, llNone nothing.
constexpr bool LevelAdmits(TLogLevel level, TLogType type) noexcept {
  return level == llAll || (level == llErrors && type != ltInfo);
}

struct TLogLine {
  std::string text;
  TLogType type = ltInfo;
  // Written right after text when set: a long part that several lines share (a logged answer),
  // held once and never copied.
  std::shared_ptr<const std::string> tail;
};

struct TLogger {
  std::string LogPrefix;
  std::string LogDirectory;
  TLogLevel log_level_to_screen = llNone;
  TLogLevel log_level_to_file = llNone;
  TLogLevel log_level_to_graylog = llNone;
  std::string graylog_host;
  std::uint16_t graylog_port = 0;
  std::string graylog_stream_name;

  // Data is a format string when params are given; a format that does not fit is written raw.
  void WriteLog(const std::string& data, std::initializer_list<TFormatArg> params,
                TLogType type) const;
  void WriteLog(const std::string& data, TLogType type) const;
  // Lines that belong together, handed to the main thread in one go.
  void WriteLogLines(std::span<const TLogLine> lines) const;
  // Whether any sink takes lines of this type.
  bool Admits(TLogType type) const noexcept {
    return LevelAdmits(log_level_to_screen, type) || LevelAdmits(log_level_to_file, type) ||
           LevelAdmits(log_level_to_graylog, type);
  }
  void WriteLogG(const std::string& data, std::initializer_list<TFormatArg> params = {}) const {
    WriteLog(data, params, ltGeneral);
  }
  void WriteLogE(const std::string& data, std::initializer_list<TFormatArg> params = {}) const {
    WriteLog(data, params, ltError);
  }
  // LogDirectory/yyyy-mm-dd/yyyy-mm-dd_<prefix>.log. Empty prefix: LogPrefix; empty date: today.
  // Only with both empty, and the file not there yet, is the day directory created.
  std::string GetLogFileName(const std::string& prefix = {}, const std::string& date = {}) const;
};

// Moves day files away (from, to), on the main thread after every line handed over before, never
// over a file that exists. A later line for a moved file starts a new file under the old name,
// although the sink may still hold the moved one open. Returns how many were moved.
std::size_t MoveLogFiles(const std::vector<std::pair<std::string, std::string>>& moves);

// Day files the file sink keeps open at most.
inline constexpr std::size_t kMaxOpenLogFiles = 64;

// Resolves the Graylog host name to an IPv4 address, on a thread of its own; the default calls
// getaddrinfo. Tests put a slow or fake one in place; empty restores the default.
using TGraylogResolver =
    std::function<std::optional<sockaddr_in>(const std::string& host, std::uint16_t port)>;
void SetGraylogResolver(TGraylogResolver resolver);

// The host address written into GELF datagrams (the instance's FHostIP).
void SetGraylogSourceHost(const std::string& host_ip);
// Closes the sinks' open files and socket (at the end of the process, or in tests).
void CloseLogSinks();

// Masks secrets in text bound for a log. In JSON: the values of the keys "pin", "access_pin",
// "ofd_token", "password" and "db_password" (compared with their escapes resolved) at any depth,
// also inside string values that are themselves JSON text or pairs. In text that is not JSON:
// the values of pairs such as "pin=1234" or "password: x". The rest stays as it came.
std::string MaskSecretsInJson(const std::string& text);
// The same, appended to out: a log line of a long answer is made without another copy.
void AppendSecretsMaskedJson(std::string& out, std::string_view text);
// Text from outside (a body, a path, a header value, a peer's answer) made fit for one log
// line: control characters (CR and LF among them) become "?" and invalid UTF-8 becomes U+FFFD,
// so that it can neither forge a line nor put raw bytes into a log file.
std::string LogSafeText(std::string_view text);
// A body (of a request or an answer) is logged up to this many bytes, then the number of bytes
// left out: a 16 MB body costs the log no more than this.
inline constexpr std::size_t kLoggedBodyBytes = 64 * 1024;
// A body as its log line shows it: its first kLoggedBodyBytes (not cut inside a UTF-8
// sequence), secrets masked, made log-safe, after "<id>\t" so that nothing from outside can
// begin a line of the log, then LeftOutNote of the rest.
std::string LoggedBodyText(std::int64_t id, std::string_view body);
// An answer of `size` bytes as its log line shows it, from its start `head` (at least
// kLoggedBodyBytes + 1 bytes of it when it is longer): the shown part of LoggedBodyText, secrets
// masked, then LeftOutNote of the rest. The answer is our own JSON: an answer within the bound is
// shown as it is, masked.
std::string LoggedAnswerText(std::string_view head, std::uint64_t size);
// " [N bytes left out]": what a log line says of the part of a body it does not show.
std::string LeftOutNote(std::uint64_t bytes);
// Raw header lines ("Name: value" per line): the values of "Authorization" and
// "Proxy-Authorization" become asterisks.
std::string MaskSecretHeaders(const std::string& header_lines);

}  // namespace korvane
