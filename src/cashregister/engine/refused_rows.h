// Refusals that must outlive the process. The OFD refused a document whose journal row was
// written before it left, and the row could not be deleted (the database is away): while the
// process lives the row is held as the register's pending write, but a process that ends before
// the database is back would find the row in the offline queue at its next start and upload it,
// and the OFD would fiscalise what the caller was told it refused. So the refusal is appended to
// a file in the work directory and flushed to disk before the caller is told; every load of the
// register and every upload reads it before anything is sent, and the entry is dropped once the
// row's deletion commits (the file is emptied when no entry is left).
//
// The file holds one JSON object per line: a kept refusal, or {"done": <row id>} for one whose
// deletion committed. A line cut by a crash was never confirmed to anyone and is ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/thread_annotations.h"

namespace korvane {

// The file's name in the work directory.
inline constexpr const char* kRefusedRowsFile = "refused_rows.jsonl";

struct TRefusedRow {
  std::int64_t kkm_id = 0;  // the register's row ID
  std::uint32_t ofd_id = 0;
  std::int64_t row_id = 0;  // the journal row to delete
  int command = 0;
  int operation = 0;
  std::uint32_t fr_shift_number = 0;
  std::uint32_t shift_document_number = 0;
  std::uint16_t req_num = 0;
  // The register's stored form as it is to be once the row is gone (the document undone).
  std::string register_state;
};

class TRefusedRows {
 public:
  // Reads what the file holds; a file that does not exist holds nothing.
  explicit TRefusedRows(std::filesystem::path file);
  TRefusedRows(const TRefusedRows&) = delete;
  TRefusedRows& operator=(const TRefusedRows&) = delete;

  // Appends the refusal and flushes it to disk; false when it is not durable (then it is not
  // kept in memory either).
  bool Keep(const TRefusedRow& row);
  // The deletion of that row committed. The file is emptied once nothing is kept.
  void Done(std::int64_t row_id);

  // The oldest refusal kept for that register.
  std::optional<TRefusedRow> Of(std::int64_t kkm_id) const;
  bool Holds(std::int64_t kkm_id, std::int64_t row_id) const;
  // The registers with a refusal kept.
  std::vector<std::uint32_t> OfdIds() const;
  const std::filesystem::path& File() const noexcept { return file_; }

 private:
  bool AppendLine(const std::string& line) REQUIRES(mutex_);

  const std::filesystem::path file_;
  mutable Mutex mutex_;
  std::vector<TRefusedRow> rows_ GUARDED_BY(mutex_);
};

}  // namespace korvane
