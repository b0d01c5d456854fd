/*
 * Checks and packs the day logs that callers ask for, and renames a reused register number's logs.
 * ResolveLogFile turns a caller's name and day into a file path and refuses any that leads outside
 * the log directory. WriteLogArchive then packs that file into a temporary ZIP that is deleted
 * when its TTemporaryFile is destroyed. WithoutDirectories and LogArchiveDisposition shape the
 * failure text and the download header. SetAsideRegisterLog walks the day folders on its own and
 * moves one register's files to a new name.
 */
#include "service/logs/log_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/core/utils.h"

namespace korvane {
namespace fs = std::filesystem;

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Checks only the length and the two dashes, so "2024-13-99" passes; HasDigitsAtMask adds the
// digit test.
bool FitsDayMask(const std::string& day) {
  return day.size() == 10 && day[4] == '-' && day[7] == '-';
}

bool HasDigitsAtMask(const std::string& day) {
  if (!FitsDayMask(day)) return false;
  for (std::size_t i = 0; i < day.size(); ++i) {
    if (i != 4 && i != 7 && !IsDigit(day[i])) return false;
  }
  return true;
}

// Whether `inner` names `outer` itself or a place below it (both already canonical).
bool LiesUnder(const fs::path& inner, const fs::path& outer) {
  // Walks both paths component by component, so "/x/LOGSX" is not under "/x/LOGS": "LOGSX" differs
  // from "LOGS" as a whole component.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    // weakly_canonical may leave an empty last component for a trailing slash; it must not count
    // against inner.
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

struct ZipCloser {
  // zip_discard drops the archive without writing it; this runs on every throw after zip_open.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

std::string ZipErrorText(zip_t* archive) {
  // Falls back to a fixed text when there is no archive or libzip gives no message.
  const char* text = archive ? zip_strerror(archive) : nullptr;
  return text ? text : "zip error";
}

}  // namespace

std::string LogNameAlias(const std::string& name) {
  if (EqualsIgnoreCase(name, "cc") || EqualsIgnoreCase(name, "fp")) return "Korvane";
  if (EqualsIgnoreCase(name, "db")) return "database";
  return name;
}

std::string LogDayOrToday(const std::string& day, TDateTime now) {
  return FitsDayMask(day) ? day : FormatDate(now);
}

std::optional<std::string> ResolveLogFile(const TLogger& logger, const std::string& name,
                                          const std::string& day) {
  // The name is checked character by character before it is joined into a path, so "..", "/" and
  // NUL cannot reach the file name.
  const std::string prefix = name.empty() ? logger.LogPrefix : name;
  if (prefix.empty()) return std::nullopt;
  for (char c : prefix) {
    if (!IsNameChar(c)) return std::nullopt;
  }
  if (!HasDigitsAtMask(day)) return std::nullopt;
  const std::string file = logger.GetLogFileName(prefix, day);
  std::error_code ec;
  // weakly_canonical follows links in the part that exists, so a planted link resolves to its
  // target and LiesUnder sees where it really points.
  const fs::path root = fs::weakly_canonical(fs::path(logger.LogDirectory), ec);
  if (ec) return std::nullopt;
  const fs::path resolved = fs::weakly_canonical(fs::path(file), ec);
  // Equality with the root is refused as well, since a name that resolves to the log directory
  // itself is not a file.
  if (ec || !LiesUnder(resolved, root) || resolved == root) return std::nullopt;
  return resolved.string();
}

std::string SetAsideRegisterLog(const TLogger& logger, std::uint32_t ofd_id, bool& moved_all) {
  moved_all = true;
  const std::string name = "kkm_" + std::to_string(ofd_id);
  std::vector<std::string> days, days_with_log;
  std::error_code ec;
  // A listing error ends the scan quietly; only the days seen so far are considered.
  for (fs::directory_iterator it(logger.LogDirectory, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string day = it->path().filename().string();
    // Only top-level folders named like a day count, so a folder such as "kkm_42" is skipped even
    // if it holds a matching file.
    if (!HasDigitsAtMask(day) || !it->is_directory(ec)) continue;
    days.push_back(day);
    if (fs::exists(logger.GetLogFileName(name, day), ec)) days_with_log.push_back(day);
  }
  if (days_with_log.empty()) return {};
  // One k for every day of the earlier log: its days read as one log again.
  std::string aside;
  // The first k that no day folder uses is taken. If day 2 already holds kkm_42_old1, then k=1 is
  // taken and the name becomes kkm_42_old2.
  for (int k = 1;; ++k) {
    aside = name + "_old" + std::to_string(k);
    if (std::none_of(days.begin(), days.end(), [&](const std::string& day) {
          return fs::exists(logger.GetLogFileName(aside, day), ec);
        }))
      break;
  }
  std::vector<std::pair<std::string, std::string>> moves;
  for (const std::string& day : days_with_log)
    moves.emplace_back(logger.GetLogFileName(name, day), logger.GetLogFileName(aside, day));
  // MoveLogFiles returns how many moves succeeded; a partial move still returns the new name, with
  // moved_all false.
  moved_all = MoveLogFiles(moves) == moves.size();
  return aside;
}

std::string WithoutDirectories(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A path starts a word; it runs to the next blank (a colon may follow it).
    if (text[i] == '/' && (i == 0 || text[i - 1] == ' ')) {
      std::size_t end = text.find(' ', i);
      if (end == std::string_view::npos) end = text.size();
      if (end > i && text[end - 1] == ':') --end;
      const std::string_view path = text.substr(i, end - i);
      out += path.substr(path.rfind('/') + 1);
      i = end;
      continue;
    }
    out += text[i++];
  }
  return out;
}

TTemporaryFile::~TTemporaryFile() {
  // An object that was moved from has an empty path, so only the last owner unlinks the file.
  if (!path_.empty()) ::unlink(path_.c_str());
}

TTemporaryFile WriteLogArchive(const std::string& file, const std::string& entry_name,
                               const std::string& temp_directory) {
  // O_NOFOLLOW: a link planted after the path was checked is not followed.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + file + ": " + std::strerror(errno));
  FILE* in = ::fdopen(fd, "rb");
  if (!in) {
    ::close(fd);
    throw std::runtime_error("cannot open " + file);
  }
  struct stat st {};
  // fstat on the open descriptor checks the same file that will be read, and st_size caps how much
  // is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(in);
    throw std::runtime_error(file + " is not a regular file");
  }

  std::string pattern = (fs::path(temp_directory) / "logarchive-XXXXXX").string();
  // mkstemp makes a unique file; its descriptor is closed because zip_open reopens the file by
  // path with ZIP_TRUNCATE.
  const int out_fd = ::mkstemp(pattern.data());
  if (out_fd < 0) {
    std::fclose(in);
    throw std::runtime_error("cannot create a temporary file in " + temp_directory);
  }
  ::close(out_fd);
  // From here on, every throw unlinks the temporary file when archive_file goes out of scope.
  TTemporaryFile archive_file(pattern);

  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(pattern.c_str(), ZIP_TRUNCATE, &error));
  if (!archive) {
    std::fclose(in);
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw std::runtime_error("cannot create the archive: " + text);
  }
  // The source owns `in` from here on and reads exactly the size seen at open (a length of 0
  // would mean "to the end", so an empty file gets an empty buffer).
  zip_source_t* source = nullptr;
  if (st.st_size > 0) {
    source = zip_source_filep(archive.get(), in, 0, st.st_size);
  } else {
    std::fclose(in);
    in = nullptr;
    source = zip_source_buffer(archive.get(), nullptr, 0, 0);
  }
  if (!source) {
    if (in) std::fclose(in);
    throw std::runtime_error(ZipErrorText(archive.get()));
  }
  const zip_int64_t index =
      zip_file_add(archive.get(), entry_name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    // The source is freed here only because zip_file_add did not take ownership of it when it
    // failed.
    zip_source_free(source);
    throw std::runtime_error(ZipErrorText(archive.get()));
  }
  if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                               6) != 0) {
    throw std::runtime_error(ZipErrorText(archive.get()));
  }
  // If zip_close fails the archive is still open, and the unique_ptr discards it. On success
  // libzip has already freed it, so release stops a second free.
  if (zip_close(archive.get()) != 0) throw std::runtime_error(ZipErrorText(archive.get()));
  archive.release();
  return archive_file;
}

std::string LogArchiveDisposition(const std::string& entry_name) {
  std::string name = entry_name;
  // Adding 4 to pos skips past the ".zip" just written, so no replacement is scanned again.
  for (std::size_t pos = 0; (pos = name.find(".log", pos)) != std::string::npos; pos += 4) {
    name.replace(pos, 4, ".zip");
  }
  return "attachment; filename=\"" + name + "\"";
}

}  // namespace korvane
