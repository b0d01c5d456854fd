// The directory a service under test lives in (its settings, logs and SQLite database), one
// counter for the whole process so that a test binary's services never share one.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace korvane::service_test {

// A new, empty directory under the temporary directory.
inline std::filesystem::path FreshServiceDir() {
  static std::atomic<int> counter{0};
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("korvane_service_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace korvane::service_test
