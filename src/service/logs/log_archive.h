// The log-file hand-out: which day's log a caller may have, and that log packed as a ZIP.
//
// The name and the day come from the caller, so they are checked before they touch a path: a
// name of ASCII letters, digits and "_", a day with digits at the "yyyy-mm-dd" places, and a file
// that resolves (links followed) to a place under the log directory. The archive is written to a
// temporary file, never built in memory, because a busy day's log reaches gigabytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/datetime.h"
#include "foundation/core/logger.h"

namespace korvane {

// "cc" and "fp" (any letter case) name the service's own log, "db" the database log; any other
// name stands as it is.
std::string LogNameAlias(const std::string& name);

// The day the caller asked for when it fits the mask "????-??-??", else today ("yyyy-mm-dd").
std::string LogDayOrToday(const std::string& day, TDateTime now);

// The log file for an (aliased) name and a day, or nothing when either would reach outside the
// log directory: a name that is not [A-Za-z0-9_]+, a day without digits at the mask's digit
// places, or a file that resolves outside the log directory. An empty name means the logger's
// own prefix. The file need not exist.
std::optional<std::string> ResolveLogFile(const TLogger& logger, const std::string& name,
                                          const std::string& day);

// A register's log is named after its OFD number ("kkm_<ofd_id>"), which a later register may
// take again once the first is deleted. Before such a register writes its first line, the days
// the number's log already has are set aside under "kkm_<ofd_id>_old<k>" (k one more than any in
// use), so that the new register's log starts empty and the earlier one stays for the service's
// administrator. Returns the name set aside under, empty when the number had no log here.
// `moved_all` tells whether every day could be moved.
std::string SetAsideRegisterLog(const TLogger& logger, std::uint32_t ofd_id, bool& moved_all);

// An archive on disk, removed when this object goes.
class TTemporaryFile {
 public:
  explicit TTemporaryFile(std::string path) : path_(std::move(path)) {}
  TTemporaryFile(TTemporaryFile&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  TTemporaryFile(const TTemporaryFile&) = delete;
  TTemporaryFile& operator=(const TTemporaryFile&) = delete;
  TTemporaryFile& operator=(TTemporaryFile&&) = delete;
  ~TTemporaryFile();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Packs `file` as the one deflated entry `entry_name` of a new ZIP archive in `temp_directory`.
// Only the bytes the file held when it was opened are read, since the logger may still be
// appending. Throws std::runtime_error (with the reason) when the file cannot be read or packed.
TTemporaryFile WriteLogArchive(const std::string& file, const std::string& entry_name,
                               const std::string& temp_directory);

// A failure's text as a caller may see it: every absolute path cut to its last part, so the
// machine's directories stay unknown.
std::string WithoutDirectories(std::string_view text);

// "attachment; filename=\"<name>\"" with every ".log" of the file name turned into ".zip".
std::string LogArchiveDisposition(const std::string& entry_name);

}  // namespace korvane
