// An encrypted SQLite file written by one process (the service) and read by another (a second
// instance, an operator's tool): every open reads, sees every commit made before it, and no
// commit is lost when the writer is killed afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include "foundation/db/db.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The writer in a child process of its own, driven over a pipe: "c" commits one row, "r" commits
// row after row until the next byte comes; each command is answered with the rows committed.
class TWriterProcess {
 public:
  explicit TWriterProcess(const TDBConnectionDef& def) {
    int to_child[2], to_parent[2];
    if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(to_parent[0]);
      Run(def, to_child[0], to_parent[1]);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    out_ = to_child[1];
    in_ = to_parent[0];
    ready_ = Answer() == 0;
  }
  ~TWriterProcess() {
    Kill();
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
  }

  bool Ready() const { return ready_; }
  std::int64_t Command(char c) {
    if (::write(out_, &c, 1) != 1) return -1;
    return c == 'r' ? 0 : Answer();
  }
  // SIGKILL: what the rows committed so far must outlive.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::int64_t Answer() {
    std::int64_t n = -1;
    return ::read(in_, &n, sizeof n) == sizeof n ? n : -1;
  }

  [[noreturn]] static void Run(const TDBConnectionDef& def, int in, int out) {
    try {
      // As the service's pool does: more than one session of the file, the later ones opened
      // while the first holds its locks.
      auto session = OpenSQLiteSession(def);
      session->Exec("CREATE TABLE IF NOT EXISTS receipts (id INTEGER PRIMARY KEY, body TEXT)", {});
      auto second = OpenSQLiteSession(def);
      std::int64_t committed = 0;
      const std::string body(1500, 'r');  // a journal row's size: pages overflow, checkpoints come
      auto commit = [&] {
        session->Begin();
        session->Insert("INSERT INTO receipts (body) VALUES (:body)", {{"body", body}}, "id");
        session->Commit();
        ++committed;
      };
      for (char c = 0;;) {
        if (::write(out, &committed, sizeof committed) != sizeof committed ||
            ::read(in, &c, 1) != 1)
          ::_exit(0);
        if (c == 'c') commit();
        if (c == 'r') {
          pollfd p{in, POLLIN, 0};
          while (::poll(&p, 1, 0) == 0) commit();
          if (::read(in, &c, 1) != 1) ::_exit(0);
        }
      }
    } catch (...) {
      ::_exit(1);
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  bool ready_ = false;
};

class TSQLiteProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() /
           ("korvane-sqlite-processes-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(dir_);
    def_.Name = "Shared";
    def_.Driver = diSQLite;
    def_.Database = (dir_ / "KRVNE20250423V1.db").string();
    def_.Password = "2f1c0e5a9b7d4c3e8f6a1b2c3d4e5f60";
    // Each test starts without derived keys, so no key of an earlier file crosses the fork.
    ForgetSQLiteKeys();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A session of this process opened for the one look and closed again, as a tool would. The
  // last row, not a count: the look stays short however many rows there are.
  std::int64_t LastRowInNewSession() {
    return std::get<std::int64_t>(OpenSQLiteSession(def_)
                                      ->Query("SELECT coalesce(max(id), 0) FROM receipts", {})
                                      .Rows.at(0)
                                      .at(0)
                                      .Get());
  }

  fs::path dir_;
  TDBConnectionDef def_;
};

TEST_F(TSQLiteProcessesTest, EveryCommitIsSeenByALaterSessionAndOutlivesTheWritersKill) {
  TWriterProcess writer(def_);
  ASSERT_TRUE(writer.Ready());
  for (std::int64_t round = 1; round <= 3; ++round) {
    ASSERT_EQ(writer.Command('c'), round);
    EXPECT_EQ(LastRowInNewSession(), round) << "a session opened after commit " << round;
  }
  writer.Kill();
  EXPECT_EQ(LastRowInNewSession(), 3);
}

TEST_F(TSQLiteProcessesTest, SessionsOpenAndReadWhileAnotherProcessCommitsRowAfterRow) {
  TWriterProcess writer(def_);
  ASSERT_TRUE(writer.Ready());
  writer.Command('r');
  constexpr int kOpens = 300;
  std::map<std::string, int> failures;
  std::int64_t seen = 0;
  for (int i = 0; i < kOpens; ++i) {
    try {
      const std::int64_t last = LastRowInNewSession();
      EXPECT_GE(last, seen) << "rows went missing";
      seen = last;
    } catch (const std::exception& e) {
      ++failures[e.what()];
    }
  }
  const std::int64_t committed = writer.Command('s');
  writer.Kill();
  for (const auto& [what, times] : failures)
    ADD_FAILURE() << times << " of " << kOpens << " opens failed: " << what;
  EXPECT_EQ(LastRowInNewSession(), committed);
}

}  // namespace
}  // namespace korvane
