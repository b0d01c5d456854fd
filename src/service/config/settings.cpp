/*
 * Loads and saves the product settings as JSON. A load parses into a fresh record and assigns it
 * only on success. A save writes a ".tmp" file beside the target, syncs it, renames it over the
 * target and then syncs the directory.
 */
#include "service/config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/core/json_mapper.h"

namespace korvane {

bool TProductSettings::LoadFromFile(const std::string& file_name) {
  try {
    std::ifstream in(file_name, std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return false;
    *this = FromJson<TProductSettings>(text.str());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TProductSettings::SaveToFile(const std::string& file_name) const {
  const std::string text = ToJson(*this, true);
  const std::string tmp = file_name + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The open's mode applies only when it creates the file and is reduced by the umask, so the
  // rights are set explicitly here.
  bool ok = ::fchmod(fd, 0600) == 0;  // a left-over temporary file may have had other rights
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is treated as a failure, so the loop cannot spin forever.
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // The close runs first, so the descriptor is released even after an earlier failure.
  ok = ::close(fd) == 0 && ok;
  // The rename swaps the target in one step, so readers see either the old file or the new one.
  if (ok) ok = ::rename(tmp.c_str(), file_name.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename itself must survive a crash too.
  const std::string dir = std::filesystem::path(file_name).parent_path().string();
  // A bare file name has an empty parent, which means the current directory. A failure to open or
  // sync the directory does not turn the save into a failure.
  if (const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// Graylog fields and offline_queue_upload_method are left unchanged.
void TProductSettings::SetDefaults() {
  http_port = 8080;
  log_level_to_file = llAll;
  log_level_to_screen = llErrors;
  log_level_to_graylog = llAll;
  db_driver = "SQLite";
  db_host = "127.0.0.1";
  db_port = 0;
  db_username.clear();
  db_password.clear();
  db_name = "KRVNE";
}

}  // namespace korvane
