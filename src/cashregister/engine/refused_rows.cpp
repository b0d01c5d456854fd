/*
 * Keeps refused journal rows in a JSON-lines file so that they survive a restart, and mirrors them
 * in memory for lookups. Keep writes and flushes a line before adding the row to memory, and Done
 * drops the row from memory and then either truncates the file or appends a {"done": id} line. The
 * constructor replays the file, dropping every row whose id has a done line anywhere in it. A
 * single mutex guards the in-memory rows and covers each file write made by Keep and Done.
 */
#include "cashregister/engine/refused_rows.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <fstream>
#include <set>

namespace korvane {

namespace json = boost::json;

namespace {

// The keys here must match the ones RowOf reads back; register_state is stored under "register".
std::string LineOf(const TRefusedRow& r) {
  const json::object o{{"kkm_id", r.kkm_id},
                       {"ofd_id", r.ofd_id},
                       {"row_id", r.row_id},
                       {"command", r.command},
                       {"operation", r.operation},
                       {"fr_shift_number", r.fr_shift_number},
                       {"shift_document_number", r.shift_document_number},
                       {"req_num", r.req_num},
                       {"register", r.register_state}};
  return json::serialize(o);
}

// A missing key throws from at, a wrong JSON type from as_string, and a number that does not fit
// the target type from to_number, so any such line becomes nullopt and is skipped.
std::optional<TRefusedRow> RowOf(const json::object& o) {
  try {
    TRefusedRow r;
    r.kkm_id = o.at("kkm_id").to_number<std::int64_t>();
    r.ofd_id = o.at("ofd_id").to_number<std::uint32_t>();
    r.row_id = o.at("row_id").to_number<std::int64_t>();
    r.command = o.at("command").to_number<int>();
    r.operation = o.at("operation").to_number<int>();
    r.fr_shift_number = o.at("fr_shift_number").to_number<std::uint32_t>();
    r.shift_document_number = o.at("shift_document_number").to_number<std::uint32_t>();
    r.req_num = o.at("req_num").to_number<std::uint16_t>();
    r.register_state = std::string(o.at("register").as_string());
    return r;
  } catch (const std::exception&) {
    return std::nullopt;  // not a line this file writes
  }
}

// Loops over partial writes, retrying after EINTR; a zero or negative count for any other reason
// stops the loop and reports failure.
bool WriteAll(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// A new file's name is durable only once its directory is.
void SyncDirectoryOf(const std::filesystem::path& file) {
  // If the directory cannot be opened, nothing is synced and nothing is reported.
  const int dfd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

}  // namespace

TRefusedRows::TRefusedRows(std::filesystem::path file) : file_(std::move(file)) {
  // A missing file fails to open, so the loop below reads no lines and the object starts empty.
  std::ifstream in(file_);
  std::vector<TRefusedRow> kept;
  std::set<std::int64_t> done;
  for (std::string line; std::getline(in, line);) {
    json::error_code ec;
    const json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) continue;  // cut by a crash before anyone was told
    const json::object& o = v.as_object();
    // Done ids are applied only after the whole file is read, so a done line cancels its row
    // wherever it sits; for lines row 41, row 42, done 41, only row 42 is kept.
    if (const json::value* d = o.if_contains("done")) {
      if (d->is_int64()) done.insert(d->as_int64());
      continue;
    }
    if (auto row = RowOf(o)) kept.push_back(std::move(*row));
  }
  // The lock is taken only to publish the parsed rows, which satisfies the GUARDED_BY annotation
  // on rows_.
  MutexLock lock(mutex_);
  for (auto& row : kept)
    if (!done.contains(row.row_id)) rows_.push_back(std::move(row));
}

// Each line starts on a line of its own, so that one cut by a crash spoils only itself.
bool TRefusedRows::AppendLine(const std::string& line) {
  // Existence is checked before the open so that the directory is synced only when this call is
  // the one that creates the file.
  const bool existed = std::filesystem::exists(file_);
  const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The leading newline ends any cut tail left by a crash, so a partial line followed by this one
  // yields one bad line and one good line.
  const bool ok = WriteAll(fd, "\n" + line + "\n") && ::fsync(fd) == 0;
  ::close(fd);
  if (ok && !existed) SyncDirectoryOf(file_);
  return ok;
}

bool TRefusedRows::Keep(const TRefusedRow& row) {
  MutexLock lock(mutex_);
  // The file is written before memory, so a failed write leaves rows_ unchanged and Holds does not
  // report the row.
  if (!AppendLine(LineOf(row))) return false;
  rows_.push_back(row);
  return true;
}

void TRefusedRows::Done(std::int64_t row_id) {
  MutexLock lock(mutex_);
  // Every entry with that row id is removed; an unknown id returns below without touching the
  // file.
  const auto gone = std::remove_if(rows_.begin(), rows_.end(),
                                   [&](const TRefusedRow& r) { return r.row_id == row_id; });
  if (gone == rows_.end()) return;
  rows_.erase(gone, rows_.end());
  if (rows_.empty()) {
    // Nothing kept: the file is emptied. Should that fail, the done line says the same.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) {
      const bool ok = ::fsync(fd) == 0;
      ::close(fd);
      if (ok) return;
    }
  }
  // Lost, the line only makes the next start look for a row that is gone, which changes nothing.
  AppendLine(json::serialize(json::object{{"done", row_id}}));
}

std::optional<TRefusedRow> TRefusedRows::Of(std::int64_t kkm_id) const {
  MutexLock lock(mutex_);
  // Rows are in file order, so the first match is the oldest refusal kept for that register.
  for (const auto& r : rows_)
    if (r.kkm_id == kkm_id) return r;
  return std::nullopt;
}

bool TRefusedRows::Holds(std::int64_t kkm_id, std::int64_t row_id) const {
  MutexLock lock(mutex_);
  return std::any_of(rows_.begin(), rows_.end(), [&](const TRefusedRow& r) {
    return r.kkm_id == kkm_id && r.row_id == row_id;
  });
}

std::vector<std::uint32_t> TRefusedRows::OfdIds() const {
  MutexLock lock(mutex_);
  std::vector<std::uint32_t> ids;
  // Duplicates are removed while keeping first-seen order; rows for 5150, 5150 and 6160 give
  // {5150, 6160}.
  for (const auto& r : rows_)
    if (std::find(ids.begin(), ids.end(), r.ofd_id) == ids.end()) ids.push_back(r.ofd_id);
  return ids;
}

}  // namespace korvane
