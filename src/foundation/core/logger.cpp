#include "foundation/core/logger.h"
#include "foundation/core/utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "foundation/core/json_mapper.h"
#include "foundation/core/json_writer.h"
#include "foundation/core/main_thread.h"
#include "foundation/core/result_codes.h"
#include "foundation/core/thread_annotations.h"

namespace korvane {

struct TGraylogPacket {
  std::string version;
  std::string host;
  std::string short_message;
  std::string full_message;
  std::uint8_t level = 0;
  std::string facility;
};
BOOST_DESCRIBE_STRUCT(TGraylogPacket, (),
                      (version, host, short_message, full_message, level, facility))

namespace {

// Sink state. Touched only on the main thread, which is what serialises every write.
struct TSinks {
  struct TOpenFile {
    int fd;
    std::uint64_t last_use;
  };
  std::unordered_map<std::string, TOpenFile> files;  // path -> descriptor (O_APPEND)
  std::uint64_t uses = 0;
  std::unordered_set<std::string> ensured_dirs;  // day directories known to exist
  // Lines of the current main-loop batch, per file, written before the batch's callers resume.
  struct TPending {
    std::string path;
    std::string dir;
    std::string data;
    const TLogger* log;
  };
  std::vector<TPending> pending;
  bool hook_installed = false;
  std::string source_host;

  int udp_socket = -1;
  std::string graylog_key;  // "host:port" of the address below
  sockaddr_in graylog_addr{};
  bool graylog_addr_valid = false;
};

TSinks& Sinks() {
  static TSinks s;
  return s;
}

void CloseFiles(TSinks& s) {
  for (auto& [path, file] : s.files) ::close(file.fd);
  s.files.clear();
}

// A log line in its parts: the stamp, the caller's text and the line end. A line may be as long
// as the answer it logs, so the parts are written as they are, never joined into a copy.
struct TLineParts {
  std::string_view stamp, data, tail, end;
};

// Writes all the parts or throws; retried after a short write.
void WriteAll(int fd, const TLineParts& line) {
  constexpr int kParts = 4;
  iovec iov[kParts] = {{const_cast<char*>(line.stamp.data()), line.stamp.size()},
                       {const_cast<char*>(line.data.data()), line.data.size()},
                       {const_cast<char*>(line.tail.data()), line.tail.size()},
                       {const_cast<char*>(line.end.data()), line.end.size()}};
  int first = 0;
  while (first < kParts) {
    const ssize_t n = ::writev(fd, iov + first, kParts - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot write file");
    }
    auto left = static_cast<std::size_t>(n);
    while (first < kParts && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < kParts) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
}

void WriteLogToScreen(const TLogger& log, TLineParts line, TLogType type) {
  if (!LevelAdmits(log.log_level_to_screen, type)) return;
  line.end = "\n";
  // Output errors are of no interest to the writer.
  try {
    WriteAll(STDOUT_FILENO, line);
  } catch (const std::system_error&) {
    // A closed or full stdout loses the screen copy only; the other sinks still take the line.
  }
}

bool FileStillThere(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// The open descriptor of today's file, opened (and its directory made) when needed.
int OpenLogFile(TSinks& s, const std::string& dir, const std::string& path) {
  if (auto it = s.files.find(path); it != s.files.end()) {
    if (FileStillThere(it->second.fd)) {
      it->second.last_use = ++s.uses;
      return it->second.fd;
    }
    ::close(it->second.fd);  // deleted or moved away: start a new one
    s.files.erase(it);
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw std::filesystem::filesystem_error("cannot create directory", dir, ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open file");
  // Many registers' logs are written at once, and a day change leaves yesterday's files
  // behind: the least recently used file makes room.
  if (s.files.size() >= kMaxOpenLogFiles) {
    auto oldest = std::min_element(
        s.files.begin(), s.files.end(),
        [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
    ::close(oldest->second.fd);
    s.files.erase(oldest);
  }
  s.files.emplace(path, TSinks::TOpenFile{fd, ++s.uses});
  s.ensured_dirs.insert(dir);
  return fd;
}

void ReportFileError(const TLogger& log, const std::string& path, const std::exception& e) {
  const std::string text = Format("WriteLogToFile exception [%s][%s]: %s",
                                  {GetExceptionClassName(e), path, std::string(e.what())});
  WriteLogToScreen(log, {{}, text, {}, {}}, ltError);
}

// A batch's gathered lines of one file can reach megabytes: the buffer is kept for the next
// batch up to this size, rather than grown (and its pages faulted in) afresh each time.
constexpr std::size_t kKeptGatherBytes = 4 * 1024 * 1024;

void FlushPending() {
  auto& s = Sinks();
  // A file not written in this batch (yesterday's, a closed register's) gives its buffer back.
  std::erase_if(s.pending, [](const TSinks::TPending& p) { return p.data.empty(); });
  for (auto& p : s.pending) {
    try {
      WriteAll(OpenLogFile(s, p.dir, p.path), {{}, p.data, {}, {}});
    } catch (const std::exception& e) {
      ReportFileError(*p.log, p.path, e);
    }
    p.data.clear();
    if (p.data.capacity() > kKeptGatherBytes) std::string().swap(p.data);
  }
}

// Lines of a batch up to this size are gathered; a longer one is written at once after what was
// gathered for its file, so that it is not copied.
constexpr std::size_t kGatheredLineBytes = 64 * 1024;

// A day file's directory and path, built once per logger and day rather than for every line.
struct TDayPath {
  std::int64_t day;
  std::string directory, prefix;  // the logger's
  std::string dir, path;
};

const TDayPath& DayPath(const TLogger& log, TDateTime now) {
  thread_local std::vector<TDayPath> cache;  // a few loggers write at a time
  std::int64_t day = now.ms / kMsPerDay;
  if (now.ms % kMsPerDay < 0) --day;
  for (const auto& c : cache)
    if (c.day == day && c.directory == log.LogDirectory && c.prefix == log.LogPrefix) return c;
  if (cache.size() >= 16) cache.erase(cache.begin());
  const std::string date = FormatDate(now);
  std::string dir = log.LogDirectory + "/" + date;
  std::string path = dir + "/" + date + "_" + log.LogPrefix + ".log";
  return cache.emplace_back(
      TDayPath{day, log.LogDirectory, log.LogPrefix, std::move(dir), std::move(path)});
}

void WriteLogToFile(const TLogger& log, TDateTime now, TLineParts line, TLogType type) {
  auto& s = Sinks();
  const TDayPath& day_path = DayPath(log, now);
  const std::string& dir = day_path.dir;
  const std::string& path = day_path.path;
  try {
    if (!LevelAdmits(log.log_level_to_file, type)) {
      // Today's directory exists even when the file sink is off.
      if (!s.ensured_dirs.contains(dir)) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (!ec) s.ensured_dirs.insert(dir);
      }
      return;
    }
    line.end = "\r\n";
    if (InMainThreadBatch()) {
      // Many threads log at once: gather the batch's lines and write each file once.
      if (!s.hook_installed) {
        AddMainThreadBatchHook(FlushPending);
        s.hook_installed = true;
      }
      auto it = std::find_if(s.pending.begin(), s.pending.end(),
                             [&](const TSinks::TPending& p) { return p.path == path; });
      if (line.data.size() + line.tail.size() <= kGatheredLineBytes) {
        if (it == s.pending.end())
          it = s.pending.insert(s.pending.end(), {path, dir, std::string(), &log});
        it->log = &log;
        it->data.append(line.stamp).append(line.data).append(line.tail).append(line.end);
        return;
      }
      if (it != s.pending.end() && !it->data.empty()) {
        const std::string_view gathered = it->data;
        struct TClear {
          std::string& data;
          ~TClear() { data.clear(); }
        } clear{it->data};
        WriteAll(OpenLogFile(s, dir, path), {{}, gathered, {}, {}});
      }
    }
    WriteAll(OpenLogFile(s, dir, path), line);
  } catch (const std::exception& e) {
    ReportFileError(log, path, e);
  }
}

// Name resolution may take seconds: it runs on a thread of its own, and the main thread meanwhile
// sends to the last good address of the same target (or drops the datagram when there is none).
struct TGraylogResolution {
  Mutex mutex;
  TGraylogResolver resolver GUARDED_BY(mutex);  // empty: getaddrinfo
  std::string key GUARDED_BY(mutex);            // the target last asked for
  bool running GUARDED_BY(mutex) = false;
  std::chrono::steady_clock::time_point next_try GUARDED_BY(mutex){};
  std::optional<sockaddr_in> result GUARDED_BY(mutex);  // for key
};

std::shared_ptr<TGraylogResolution>& Resolution() {
  static auto r = std::make_shared<TGraylogResolution>();
  return r;
}

std::optional<sockaddr_in> GetAddrInfo(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
    return std::nullopt;
  sockaddr_in addr{};
  std::memcpy(&addr, res->ai_addr, std::min<std::size_t>(res->ai_addrlen, sizeof addr));
  ::freeaddrinfo(res);
  return addr;
}

// Asks for the target to be resolved (again), at most every 5 s while it fails.
void RequestResolution(const std::string& key, const std::string& host, std::uint16_t port) {
  auto state = Resolution();
  MutexLock lock(state->mutex);
  const auto now = std::chrono::steady_clock::now();
  if (state->running || (state->key == key && now < state->next_try)) return;
  if (state->key != key) state->result.reset();
  state->key = key;
  state->running = true;
  state->next_try = now + std::chrono::seconds(5);
  try {
    std::thread([state, key, host, port, resolver = state->resolver] {
      std::optional<sockaddr_in> addr;
      try {
        addr = resolver ? resolver(host, port) : GetAddrInfo(host, port);
      } catch (...) {
        // The logger cannot log its own failure; unresolved, the name is asked again in 5 s.
      }
      MutexLock lock(state->mutex);
      state->running = false;
      if (state->key == key && addr) state->result = addr;
    }).detach();
  } catch (...) {
    state->running = false;  // no thread to be had: tried again later
  }
}

bool IsAddressLiteral(const std::string& host) {
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

bool ResolveGraylog(TSinks& s, const TLogger& log) {
  const std::string key = log.graylog_host + ":" + std::to_string(log.graylog_port);
  if (s.graylog_key != key) {
    s.graylog_key = key;
    s.graylog_addr_valid = false;
    // An address written as such needs no resolver.
    sockaddr_in addr{};
    if (::inet_pton(AF_INET, log.graylog_host.c_str(), &addr.sin_addr) == 1) {
      addr.sin_family = AF_INET;
      addr.sin_port = htons(log.graylog_port);
      s.graylog_addr = addr;
      s.graylog_addr_valid = true;
      return true;
    }
  }
  if (IsAddressLiteral(log.graylog_host)) return s.graylog_addr_valid;
  {
    auto state = Resolution();
    MutexLock lock(state->mutex);
    if (state->key == key && state->result) {
      s.graylog_addr = *state->result;
      s.graylog_addr_valid = true;
    }
  }
  if (!s.graylog_addr_valid) RequestResolution(key, log.graylog_host, log.graylog_port);
  return s.graylog_addr_valid;
}

void WriteLogToGraylog(const TLogger& log, const TLineParts& parts, TLogType type) {
  if (log.graylog_host.empty() || log.graylog_port == 0 ||
      !LevelAdmits(log.log_level_to_graylog, type))
    return;
  std::string line;
  line.reserve(parts.stamp.size() + parts.data.size() + parts.tail.size());
  line.append(parts.stamp).append(parts.data).append(parts.tail);
  auto& s = Sinks();
  try {
    if (!ResolveGraylog(s, log)) return;
    if (s.udp_socket < 0) {
      s.udp_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (s.udp_socket < 0) return;
    }
    TGraylogPacket packet;
    packet.version = "1.1";
    packet.host = s.source_host;
    packet.short_message = line.substr(0, line.find_first_of("\r\n"));
    packet.full_message = line;
    packet.level = type == ltError ? 3 : 6;
    packet.facility = log.graylog_stream_name;
    const std::string json = ToJson(packet, true);
    const ssize_t sent =
        ::sendto(s.udp_socket, json.data(), json.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&s.graylog_addr), sizeof s.graylog_addr);
    // The name may point elsewhere by now: resolve it again, this address serving meanwhile.
    if (sent < 0 && !IsAddressLiteral(log.graylog_host))
      RequestResolution(s.graylog_key, log.graylog_host, log.graylog_port);
  } catch (...) {
    // A Graylog that cannot be reached is of no concern to the writer.
  }
}

// "[yyyy-mm-dd hh:nn:ss.zzz]: ", formatted once per millisecond: under load a hundred lines
// share it.
std::string_view LogStamp(TDateTime now) {
  thread_local std::int64_t ms = -1;
  thread_local std::string stamp;
  if (now.ms != ms || stamp.empty()) {
    stamp = "[" + FormatLogStamp(now) + "]: ";
    ms = now.ms;
  }
  return stamp;
}

void DoWriteLog(const TLogger& log, const std::string& data, TLogType type,
                const std::string* tail = nullptr) {
  const TDateTime now = Now();
  const std::string_view stamp = LogStamp(now);
  const TLineParts line{stamp, data, tail ? std::string_view(*tail) : std::string_view{}, {}};
  WriteLogToScreen(log, line, type);
  WriteLogToFile(log, now, line, type);
  WriteLogToGraylog(log, line, type);
}

bool SameSettings(const TLogger& a, const TLogger& b) {
  const auto fields = [](const TLogger& l) {
    return std::tie(l.LogPrefix, l.LogDirectory, l.log_level_to_screen, l.log_level_to_file,
                    l.log_level_to_graylog, l.graylog_host, l.graylog_port, l.graylog_stream_name);
  };
  return fields(a) == fields(b);
}

// The settings a line is written with, shared by the lines a thread writes through one logger
// rather than copied into each of them (the caller's record may be gone by the time the main
// thread writes).
std::shared_ptr<const TLogger> Snapshot(const TLogger& log) {
  thread_local std::shared_ptr<const TLogger> last;
  if (!last || !SameSettings(*last, log)) last = std::make_shared<const TLogger>(log);
  return last;
}

// The writer does not wait for the line: the main thread writes the queue in order.
void PostLine(const TLogger& log, std::string data, TLogType type) {
  PostToMainThread(
      [log = Snapshot(log), data = std::move(data), type] { DoWriteLog(*log, data, type); });
}

}  // namespace

void TLogger::WriteLog(const std::string& data, std::initializer_list<TFormatArg> params,
                       TLogType type) const {
  if (params.size() == 0) return WriteLog(data, type);
  if (!Admits(type)) return;
  std::string text = FormatOrRaw(data, params);
  if (IsMainThread()) return DoWriteLog(*this, text, type);
  PostLine(*this, std::move(text), type);
}

void TLogger::WriteLog(const std::string& data, TLogType type) const {
  if (!Admits(type)) return;
  if (IsMainThread()) return DoWriteLog(*this, data, type);
  PostLine(*this, data, type);
}

void TLogger::WriteLogLines(std::span<const TLogLine> lines) const {
  std::vector<TLogLine> admitted;
  for (const auto& l : lines)
    if (Admits(l.type)) admitted.push_back(l);
  if (admitted.empty()) return;
  PostToMainThread([log = Snapshot(*this), admitted = std::move(admitted)] {
    for (const auto& l : admitted) DoWriteLog(*log, l.text, l.type, l.tail.get());
  });
}

std::string TLogger::GetLogFileName(const std::string& prefix, const std::string& date) const {
  const std::string day = date.empty() ? FormatDate(Now()) : date;
  const std::string path =
      LogDirectory + "/" + day + "/" + day + "_" + (prefix.empty() ? LogPrefix : prefix) + ".log";
  if (prefix.empty() && date.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
      std::filesystem::create_directories(LogDirectory + "/" + day, ec);
  }
  return path;
}

void SetGraylogResolver(TGraylogResolver resolver) {
  auto state = Resolution();
  MutexLock lock(state->mutex);
  state->resolver = std::move(resolver);
  state->key.clear();
  state->result.reset();
  state->next_try = {};
}

void SetGraylogSourceHost(const std::string& host_ip) {
  SyncInMainThread([&] { Sinks().source_host = host_ip; });
}

std::size_t MoveLogFiles(const std::vector<std::pair<std::string, std::string>>& moves) {
  std::size_t moved = 0;
  SyncInMainThread([&] {
    auto& s = Sinks();
    FlushPending();  // gathered lines of this batch belong to the files as they are now
    for (const auto& [from, to] : moves) {
      // A moved file keeps its links, so the sink would go on appending to it: let it go first.
      if (auto it = s.files.find(from); it != s.files.end()) {
        ::close(it->second.fd);
        s.files.erase(it);
      }
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) ++moved;
    }
  });
  return moved;
}

void CloseLogSinks() {
  SyncInMainThread([] {
    auto& s = Sinks();
    CloseFiles(s);
    s.ensured_dirs.clear();
    if (s.udp_socket >= 0) ::close(s.udp_socket);
    s.udp_socket = -1;
    s.graylog_key.clear();
    s.graylog_addr_valid = false;
    auto state = Resolution();
    MutexLock lock(state->mutex);
    state->key.clear();
    state->result.reset();
    state->next_try = {};
  });
}

// ---- Masking -------------------------------------------------------------------------------

namespace {

bool IsSecretKey(std::string_view key) {
  static constexpr std::string_view kSecretKeys[] = {"pin", "access_pin", "ofd_token", "password",
                                                     "db_password"};
  for (auto k : kSecretKeys)
    if (EqualsIgnoreCase(k, key)) return true;
  return false;
}

constexpr std::string_view kMask = "\"****\"";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// End of the string token that starts at text[i] (a quote), one past its closing quote.
std::size_t StringEnd(std::string_view text, std::size_t i) {
  ++i;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return std::min(i + 1, text.size());
}

// End of the value that starts at text[i]: a string, a container (nesting and strings taken
// into account) or a bare scalar.
std::size_t ValueEnd(std::string_view text, std::size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return StringEnd(text, i);
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = StringEnd(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !IsSpace(text[i]))
    ++i;
  return i;
}

// The text of a JSON string token's inside with its escapes resolved; a broken escape is kept.
std::string JsonUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex4 = [&](std::size_t at, unsigned& v) {
    if (at + 4 > s.size()) return false;
    v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = s[k];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return true;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char e = s[++i];
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        unsigned cp = 0, low = 0;
        if (!hex4(i + 1, cp)) {
          out += "\\u";
          break;
        }
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 2 < s.size() && s[i + 1] == '\\' &&
            s[i + 2] == 'u' && hex4(i + 3, low) && low >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        if (cp < 0x80) {
          out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
          out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
          out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
          out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
          out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        break;
      }
      default:
        out.push_back(e);
        break;  // \" \\ \/ and anything else as the character
    }
  }
  return out;
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether a text could name a secret at all: every secret key holds one of these words, unless
// it is written with escapes.
// Whether text holds a lower-case ASCII word in any letter case; looked for in place, since the
// text may be as long as a whole answer.
bool ContainsIgnoreCase(std::string_view text, std::string_view lower_word) {
  return std::search(text.begin(), text.end(), lower_word.begin(), lower_word.end(),
                     [](char a, char b) { return LowerAscii(a) == b; }) != text.end();
}

bool MayHoldSecret(std::string_view text) {
  if (text.size() < 3) return false;
  if (text.find('\\') != std::string_view::npos) return true;
  return ContainsIgnoreCase(text, "pin") || ContainsIgnoreCase(text, "password") ||
         ContainsIgnoreCase(text, "ofd_token");
}

// The length of the secret key that starts a word at text[i] ("pin" in "pin=1"), or 0.
std::size_t SecretWordAt(std::string_view text, std::size_t i) {
  if (i > 0 && IsWordChar(text[i - 1])) return 0;
  std::size_t end = i;
  while (end < text.size() && IsWordChar(text[end])) ++end;
  return IsSecretKey(text.substr(i, end - i)) ? end - i : 0;
}

// Nested texts are searched this deep: JSON in a string in a string... is rare beyond two.
constexpr int kMaxMaskDepth = 4;

std::string MaskSecrets(std::string_view t, int depth) {
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      const std::size_t end = StringEnd(t, i);
      const std::string_view token = t.substr(i, end - i);
      const std::string_view inner =
          token.size() >= 2 ? token.substr(1, token.size() - 2) : std::string_view{};
      std::size_t j = end;
      while (j < t.size() && IsSpace(t[j])) ++j;
      i = end;
      if (j < t.size() && t[j] == ':' && token.size() >= 2) {
        // A key: compared as the JSON reader sees it, escapes resolved.
        out.append(token);
        if (!MayHoldSecret(inner)) continue;
        if (!IsSecretKey(JsonUnescape(inner))) continue;
        out.append(t.substr(i, j + 1 - i));  // whitespace and the colon
        std::size_t v = j + 1;
        while (v < t.size() && IsSpace(t[v])) out.push_back(t[v++]);
        const std::size_t vend = ValueEnd(t, v);
        if (vend > v) out.append(kMask);
        i = vend;
        continue;
      }
      // A string value may itself be JSON text or name=value pairs holding a secret.
      if (depth < kMaxMaskDepth && token.size() >= 2) {
        const std::string text = JsonUnescape(inner);
        if (MayHoldSecret(text)) {
          const std::string masked = MaskSecrets(text, depth + 1);
          if (masked != text) {
            out.append(boost::json::serialize(boost::json::string_view(masked)));
            continue;
          }
        }
      }
      out.append(token);
      continue;
    }
    // Outside strings: "pin=1234" or "password: x" in text that is not JSON.
    if (const std::size_t key_len = (c >= 'A' && c <= 'z') ? SecretWordAt(t, i) : 0) {
      std::size_t k = i + key_len;
      while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
      if (k < t.size() && (t[k] == '=' || t[k] == ':')) {
        out.append(t.substr(i, k + 1 - i));
        std::size_t v = k + 1;
        while (v < t.size() && (t[v] == ' ' || t[v] == '\t')) out.push_back(t[v++]);
        std::size_t vend = v;
        if (v < t.size() && (t[v] == '"' || t[v] == '{' || t[v] == '[')) {
          vend = ValueEnd(t, v);
          if (vend > v) out.append(kMask);
        } else {
          while (vend < t.size() &&
                 std::string_view("&;, \t\r\n}]").find(t[vend]) == std::string_view::npos)
            ++vend;
          if (vend > v) out.append("****");
        }
        i = vend;
        continue;
      }
      out.append(t.substr(i, key_len));
      i += key_len;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// A key written with escapes, as a reader sees it after up to kMaxMaskDepth rounds of
// unescaping (a key in JSON inside a string inside a string...).
bool IsEscapedSecretKey(std::string_view raw) {
  std::string key(raw);
  for (int round = 0; round < kMaxMaskDepth && key.find('\\') != std::string::npos; ++round)
    key = JsonUnescape(key);
  return IsSecretKey(key);
}

// Where the separator (":" or "=") after a key ends, skipping blanks; npos when there is none.
std::size_t SeparatorEnd(std::string_view t, std::size_t k) {
  while (k < t.size() && IsSpace(t[k])) ++k;
  return k < t.size() && (t[k] == ':' || t[k] == '=') ? k + 1 : std::string_view::npos;
}

// The key that could start at t[i], looked at on its own: a word (the quotes or escaped quotes
// around it skipped) or a quoted key with escapes. Returns one past the separator after it, or
// npos when no secret key starts there.
std::size_t SecretKeyAnywhere(std::string_view t, std::size_t i) {
  const char c = t[i];
  if (c == '"' || c == '\'') {
    std::size_t e = i + 1;
    while (e < t.size() && e - i <= 128 && t[e] != c) ++e;
    if (e >= t.size() || t[e] != c) return std::string_view::npos;
    std::string_view raw = t.substr(i + 1, e - i - 1);
    while (!raw.empty() && raw.back() == '\\') raw.remove_suffix(1);  // an escaped closing quote
    if (raw.find('\\') == std::string_view::npos || !IsEscapedSecretKey(raw))
      return std::string_view::npos;  // a key without escapes is found as a word
    return SeparatorEnd(t, e + 1);
  }
  if (!IsWordChar(c) || (i > 0 && IsWordChar(t[i - 1]))) return std::string_view::npos;
  std::size_t e = i;
  while (e < t.size() && IsWordChar(t[e]) && e - i <= 16) ++e;
  if (!IsSecretKey(t.substr(i, e - i))) return std::string_view::npos;
  while (e < t.size() && (t[e] == '"' || t[e] == '\'' || t[e] == '\\')) ++e;
  return SeparatorEnd(t, e);
}

// Masks the value that starts at t[v] into out; returns where it ends.
std::size_t MaskValueAnywhere(std::string& out, std::string_view t, std::size_t v) {
  while (v < t.size() && IsSpace(t[v])) out.push_back(t[v++]);
  if (v >= t.size()) return v;
  std::size_t slashes = 0;
  while (v + slashes < t.size() && t[v + slashes] == '\\') ++slashes;
  if (slashes > 0 && v + slashes < t.size() && t[v + slashes] == '"') {
    // An escaped string inside a string: it ends at the next quote escaped as deeply.
    const std::string_view open = t.substr(v, slashes + 1);
    std::size_t e = v + slashes + 1;
    for (;;) {
      e = t.find('"', e);
      if (e == std::string_view::npos) {
        e = t.size();
        break;
      }
      std::size_t before = 0;
      while (before < slashes && e > before && t[e - before - 1] == '\\') ++before;
      ++e;
      if (before == slashes) break;
    }
    out.append(open).append("****").append(open);
    return e;
  }
  if (t[v] == '"' || t[v] == '\'') {
    const char q = t[v];
    std::size_t e = v + 1;
    while (e < t.size() && t[e] != q) e += t[e] == '\\' ? 2 : 1;
    e = std::min(e + 1, t.size());
    // A stray quote inside the value: what follows up to the next separator is its rest.
    std::size_t k = e;
    while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
    if (k < t.size() && std::string_view(",}]\r\n").find(t[k]) == std::string_view::npos) {
      while (k < t.size() && std::string_view(",}]\r\n").find(t[k]) == std::string_view::npos) ++k;
      e = k;
    }
    out.append(kMask);
    return e;
  }
  if (t[v] == '{' || t[v] == '[') {
    out.append(kMask);
    return ValueEnd(t, v);
  }
  std::size_t e = v;
  while (e < t.size() && std::string_view("&;, \t\r\n}]\"'\\").find(t[e]) == std::string_view::npos)
    ++e;
  if (e > v) out.append("****");
  return e;
}

// The second look, for text whose strings the first lost step with (a stray quote, a body cut
// short, a pair outside JSON): every place that could begin a secret key is looked at without
// regard to what came before. Values masked by the first look stay as they are.
std::string MaskSecretsAnywhere(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t sep = SecretKeyAnywhere(t, i);
    if (sep == std::string_view::npos) {
      // A word is passed whole, so that no part of it is taken for a key.
      std::size_t e = i + 1;
      if (IsWordChar(t[i]))
        while (e < t.size() && IsWordChar(t[e])) ++e;
      out.append(t.substr(i, e - i));
      i = e;
      continue;
    }
    out.append(t.substr(i, sep - i));
    i = MaskValueAnywhere(out, t, sep);
  }
  return out;
}

}  // namespace

std::string MaskSecretsInJson(const std::string& text) {
  std::string out;
  AppendSecretsMaskedJson(out, text);
  return out;
}

void AppendSecretsMaskedJson(std::string& out, std::string_view text) {
  // Works on the text itself, so a body that is not valid JSON is masked too and the rest of a
  // valid one is logged exactly as it came.
  if (!MayHoldSecret(text))
    out.append(text);
  else
    out += MaskSecretsAnywhere(MaskSecrets(text, 0));
}

namespace {

// The part of a body its log line shows: its first kLoggedBodyBytes, not cut inside a UTF-8
// sequence (the cut would show as a replacement character). `head` is the body's start, at least
// kLoggedBodyBytes + 1 bytes of it when it is longer.
std::string_view LoggedPart(std::string_view head) {
  if (head.size() <= kLoggedBodyBytes) return head;
  std::string_view shown = head.substr(0, kLoggedBodyBytes);
  while (!shown.empty() && (static_cast<unsigned char>(head[shown.size()]) & 0xC0) == 0x80)
    shown.remove_suffix(1);
  return shown;
}

}  // namespace

std::string LoggedBodyText(std::int64_t id, std::string_view body) {
  const std::string_view shown = LoggedPart(body);
  std::string out = std::to_string(id);
  out.push_back('\t');
  std::string masked;
  AppendSecretsMaskedJson(masked, shown);
  out += LogSafeText(masked);
  if (shown.size() < body.size()) out += LeftOutNote(body.size() - shown.size());
  return out;
}

std::string LoggedAnswerText(std::string_view head, std::uint64_t size) {
  const std::string_view shown = LoggedPart(head.substr(0, std::min<std::uint64_t>(head.size(), size)));
  std::string out;
  out.reserve(shown.size());
  AppendSecretsMaskedJson(out, shown);
  if (shown.size() < size) out += LeftOutNote(size - shown.size());
  return out;
}

std::string LeftOutNote(std::uint64_t bytes) {
  return " [" + std::to_string(bytes) + " bytes left out]";
}

std::string LogSafeText(std::string_view text) {
  std::string out = SanitizeUtf8(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

std::string MaskSecretHeaders(const std::string& lines) {
  std::string out;
  out.reserve(lines.size());
  std::size_t pos = 0;
  while (pos < lines.size()) {
    std::size_t eol = lines.find('\n', pos);
    if (eol == std::string::npos) eol = lines.size();
    std::string_view line(lines.data() + pos, eol - pos);
    const std::size_t colon = line.find(':');
    bool secret = false;
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      while (!name.empty() && IsSpace(name.back())) name.remove_suffix(1);
      secret =
          EqualsIgnoreCase(name, "Authorization") || EqualsIgnoreCase(name, "Proxy-Authorization");
    }
    if (secret) {
      out.append(line.substr(0, colon + 1));
      out.append(" ****");
      if (!line.empty() && line.back() == '\r') out.push_back('\r');
    } else {
      out.append(line);
    }
    if (eol < lines.size()) out.push_back('\n');
    pos = eol + 1;
  }
  return out;
}

}  // namespace korvane
