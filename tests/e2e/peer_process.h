// The instance driver (udp_peer_main.cpp) as a child process in a network namespace: commands
// go to its standard input, its answers come back line by line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The constructor copies the test's own environment from here, so the driver inherits every
// variable except those the caller overrides.
extern char** environ;

namespace korvane::e2e {

// Owns one driver child: the constructor spawns it, Command, Expect and Ask talk to it over two
// pipes, and Kill or the destructor ends it. The destructor also deletes the driver's directory.
// Copying is deleted because the object owns the pid and both pipe descriptors.
class TPeerProcess {
 public:
  // Starts the driver in its own directory, with a settings file naming the HTTP port.
  TPeerProcess(const std::string& name, const std::string& netns,
               const std::map<std::string, std::string>& env, std::uint16_t http_port,
               int busy_limit_s) {
    namespace fs = std::filesystem;
    // The name and the test's pid make the directory, so two peers in one test need different
    // names. remove_all clears anything left by an earlier run with the same pid.
    dir_ = fs::temp_directory_path() / ("korvane_peer_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "Korvane.conf")
        << "{\"http_port\": " << http_port
        << ", \"log_level_to_file\": 2, \"log_level_to_screen\": 1, \"db_driver\": \"SQLite\", "
           "\"db_name\": \"KRVNE\"}";
    // An inherited variable whose name is a key of env is dropped, and env's pairs are appended
    // after. An inherited "X=1" with env {X: "2"} yields only "X=2".
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) env_text.push_back(kv);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp points into env_text's strings, so env_text must stay unchanged until posix_spawn has
    // run.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    // If a pipe cannot be made, pid_ stays -1 and Command writes nothing.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    const std::string err = (dir_ / "stderr.txt").string();
    // Stderr goes to a file rather than the pipe, so Expect sees only the driver's standard
    // output.
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The driver then finds Korvane.conf in dir_ and writes its logs under dir_, where AllLogs
    // looks for them.
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    // The driver binary runs inside the named namespace through ip netns exec, with busy_limit_s
    // as its only argument.
    std::vector<std::string> args = {
        "/usr/sbin/ip", "netns", "exec", netns, KORVANE_UDP_PEER, std::to_string(busy_limit_s)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~TPeerProcess() {
    // The driver is asked to quit, checked every 5 ms for up to 10 s, and SIGKILLed after that.
    // Once Kill has run, pid_ is -1 and the loop is skipped.
    Command("quit");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int st = 0;
    while (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      ::usleep(5000);
    }
    ::close(to_);
    ::close(from_);
    std::filesystem::remove_all(dir_);
  }
  TPeerProcess(const TPeerProcess&) = delete;
  TPeerProcess& operator=(const TPeerProcess&) = delete;

  // SIGKILL, as a crash ends it: it sends nothing more.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // With pid_ at -1, Command and the destructor leave the reaped child alone.
    pid_ = -1;
  }

  void Command(const std::string& line) {
    if (pid_ <= 0) return;  // a killed driver reads nothing
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = ::write(to_, text.data(), text.size());
  }
  // The next line that starts with the prefix (other lines are skipped); nullopt after the limit.
  std::optional<std::string> Expect(const std::string& prefix,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      // Skipped lines are consumed, so a later Expect cannot see them. A partial line stays in
      // buf_: with "ok\nbusy 2\nlea" and prefix "busy", "ok" is dropped, "busy 2" is returned and
      // "lea" waits for the next read.
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.starts_with(prefix)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      // The limit covers the whole call. A poll timeout, a poll error or end of file returns
      // nullopt.
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // A command and the answer line that starts with the prefix.
  std::optional<std::string> Ask(const std::string& line, const std::string& prefix,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    Command(line);
    return Expect(prefix, limit);
  }

  const std::filesystem::path& Dir() const { return dir_; }
  std::string AllLogs() const {
    std::string all;
    const auto logs = dir_ / "Omvela" / "LOGS";
    if (!std::filesystem::exists(logs)) return all;
    // Files are appended in directory iteration order. The result is empty until the driver has
    // created its log directory.
    for (const auto& e : std::filesystem::recursive_directory_iterator(logs))
      if (e.is_regular_file()) {
        std::ifstream in(e.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
      }
    return all;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

}  // namespace korvane::e2e
