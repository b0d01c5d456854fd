// Two network namespaces joined by a veth pair, made by the test and removed with it: two
// instances that must share one UDP port, each with an address of its own, and traffic that
// never leaves the namespaces.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace korvane::e2e {

class TNetnsPair {
 public:
  static constexpr const char* kAddressA = "10.219.19.1";
  static constexpr const char* kAddressB = "10.219.19.2";
  static constexpr const char* kBroadcast = "10.219.19.255";

  TNetnsPair() {
    const std::string id = std::to_string(::getpid());
    a_ = "kvA" + id;
    b_ = "kvB" + id;
    Remove();
    va_ = "kva" + id;  // 15 characters at most
    vb_ = "kvb" + id;
    const std::string &va = va_, &vb = vb_;
    Run("ip netns add " + a_);
    Run("ip netns add " + b_);
    Run("ip link add " + va + " netns " + a_ + " type veth peer name " + vb + " netns " + b_);
    Run("ip -n " + a_ + " addr add " + kAddressA + "/24 broadcast " + kBroadcast + " dev " + va);
    Run("ip -n " + b_ + " addr add " + kAddressB + "/24 broadcast " + kBroadcast + " dev " + vb);
    for (const auto& [ns, dev] : {std::pair{a_, va}, std::pair{b_, vb}}) {
      Run("ip -n " + ns + " link set lo up");
      Run("ip -n " + ns + " link set " + dev + " up");
    }
  }
  ~TNetnsPair() { Remove(); }
  TNetnsPair(const TNetnsPair&) = delete;
  TNetnsPair& operator=(const TNetnsPair&) = delete;

  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }
  // Takes the link between the two down (or up again): nothing passes between them, while each
  // keeps its own loopback.
  void SetLinked(bool linked) {
    const char* state = linked ? " up" : " down";
    Run("ip -n " + a_ + " link set " + va_ + state);
    Run("ip -n " + b_ + " link set " + vb_ + state);
  }

 private:
  static void Run(const std::string& cmd) {
    if (std::system((cmd + " 2>&1").c_str()) != 0)
      throw std::runtime_error("cannot set up the test network: " + cmd);
  }
  void Remove() {
    // Deleting a namespace removes its end of the veth pair, and with it the other end.
    [[maybe_unused]] int rc = std::system(("ip netns del " + a_ + " 2>/dev/null").c_str());
    rc = std::system(("ip netns del " + b_ + " 2>/dev/null").c_str());
  }

  std::string a_, b_, va_, vb_;
};

// A network namespace with its loopback alone, made by the test and removed with it: a process
// started in it may listen on a fixed port (a first start's default) that no other process on
// the machine can hold.
class TLoopbackNetns {
 public:
  explicit TLoopbackNetns(const std::string& name) : name_(name + std::to_string(::getpid())) {
    Remove();
    for (const std::string& cmd : {"ip netns add " + name_, "ip -n " + name_ + " link set lo up"})
      if (std::system((cmd + " 2>&1").c_str()) != 0)
        throw std::runtime_error("cannot set up the test network: " + cmd);
  }
  ~TLoopbackNetns() { Remove(); }
  TLoopbackNetns(const TLoopbackNetns&) = delete;
  TLoopbackNetns& operator=(const TLoopbackNetns&) = delete;

  const std::string& Name() const { return name_; }

 private:
  void Remove() {
    [[maybe_unused]] int rc = std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
  }

  std::string name_;
};

}  // namespace korvane::e2e
