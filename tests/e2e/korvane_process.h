// Runs the built korvane binary in a directory of its own and talks to it over real HTTP on
// 127.0.0.1. The service's datagrams are kept on loopback by KORVANE_UDP_BROADCAST.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/http_client.h"

extern char** environ;

namespace korvane::e2e {

namespace fs = std::filesystem;

// Whether the binary's memory figures mean anything: not when it is built with AddressSanitizer,
// as this test then is (one set of flags builds both), whose allocator keeps freed blocks and
// pads every one. Says so when they are not checked.
inline bool BinarySizesMeanSomething() {
#if defined(__SANITIZE_ADDRESS__)
  std::printf("memory growth not checked: the sanitizer's own allocator keeps freed blocks\n");
  return false;
#else
  return true;
#endif
}

inline std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using fakes::FreePort;
using fakes::Http;
using fakes::SocketIn;
using fakes::THttpAnswer;

class TKorvaneProcess {
 public:
  explicit TKorvaneProcess(std::string name) {
    dir_ = fs::temp_directory_path() / ("korvane_e2e_" + name + "_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_["KORVANE_UDP_BROADCAST"] = "127.255.255.255";
    env_["KORVANE_UDP_PORT"] = std::to_string(FreePort());
    env_["KORVANE_PEER_WAIT_MS"] = "200";
  }
  ~TKorvaneProcess() {
    Kill();
    if (!std::getenv("KORVANE_KEEP_TEST_DIR")) fs::remove_all(dir_);
  }

  const fs::path& Dir() const { return dir_; }
  void SetEnv(const std::string& k, const std::string& v) { env_[k] = v; }
  // Another binary than the built one (an installed copy).
  void SetBinary(std::string path) { binary_ = std::move(path); }
  // Runs the process inside a network namespace the test created (through "ip netns exec").
  void SetNetns(const std::string& netns) { netns_ = netns; }
  const std::string& Netns() const { return netns_; }

  void Start() {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env_.contains(kv.substr(0, kv.find('=')))) env_text.push_back(kv);
    }
    for (const auto& [k, v] : env_) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (dir_ / "stdout.txt").string();
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    // Only the standard streams: a socket of the test (a fake peer's listener) inherited by the
    // service would outlive the test's closing it.
    posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
    std::vector<std::string> args;
    if (!netns_.empty()) args = {"/usr/sbin/ip", "netns", "exec", netns_};
    args.push_back(binary_);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    start_ = std::chrono::steady_clock::now();
  }

  // Waits until the port answers Ping or the process ends.
  bool WaitForPing(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto a = Http(port, "GET", "/Ping", {}, {}, netns_); a && a->status == 200) return true;
      if (Exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool Exited() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }
    return false;
  }

  // Waits for the end of the process; its exit status, or -1 when it outlives the limit.
  int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Exited()) return exit_status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

  std::string Stdout() const { return ReadText(dir_ / "stdout.txt"); }
  // Everything the service's own log files hold.
  std::string AllLogs() const {
    std::string all;
    const fs::path logs = dir_ / "Omvela" / "LOGS";
    if (!fs::exists(logs)) return all;
    for (const auto& e : fs::recursive_directory_iterator(logs))
      if (e.is_regular_file()) all += ReadText(e.path());
    return all;
  }
  std::chrono::steady_clock::time_point StartTime() const { return start_; }
  pid_t Pid() const { return pid_; }

 private:
  fs::path dir_;
  std::map<std::string, std::string> env_;
  std::string netns_;
  std::string binary_ = KORVANE_BINARY;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace korvane::e2e
