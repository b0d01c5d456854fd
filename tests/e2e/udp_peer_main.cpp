// A real instance of the service (TKorvaneMain, started, with its UDP exchange and busy list)
// driven line by line over standard input, for tests and benchmarks that need two instances
// taking and releasing registers. Runs in its working directory with the settings found there.
//
//   store <ofd_id>    stores a register with that ofd_id      -> "stored <ofd_id>"
//   take <ofd_id>     GetKKM on a thread of its own          -> "taken <ofd_id> <t0>" or
//                                                                "failed <ofd_id> <code>"
//   release <ofd_id>  ReleaseKKM without saving              -> "released <ofd_id>"
//   busy              the busy list                          -> "busy <id>:<own|peer>@<address>..."
//   watch <ofd_id>    reports when an entry for it appears   -> "seen <ofd_id> <t1>"
//   quit
//
// t0 is taken right before GetKKM, t1 right after the main-thread step that added the entry;
// both are CLOCK_MONOTONIC nanoseconds, comparable between processes on one host.
// argv[1], when given, is the busy limit of GetKKM in seconds.
#include <time.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "cashregister/testing/stored_register.h"
#include "foundation/core/main_thread.h"
#include "foundation/core/result_codes.h"
#include "foundation/core/utils.h"
#include "service/core/korvane_main.h"

namespace {

using namespace korvane;

std::mutex g_out;
void Say(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::int64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  SetMainThread();
  InitNodeIdentity();
  std::atomic<bool> quit{false};
  std::atomic<std::uint32_t> watched{0};
  TKorvaneMain* service_ptr = nullptr;
  AddMainThreadBatchHook([&] {
    AssertMainThread();
    const std::uint32_t id = watched.load();
    if (id == 0 || !service_ptr) return;
    for (const auto& e : service_ptr->FKKMBusyList)
      if (e.ofd_id == id && watched.exchange(0) == id) {
        Say("seen " + std::to_string(id) + " " + std::to_string(MonoNs()));
        return;
      }
  });
  {
    auto service = std::make_unique<TKorvaneMain>();
    if (argc > 1)
      service->exclusive_use_limits.busy_limit = std::chrono::seconds(std::stoi(argv[1]));
    try {
      if (!service->Start()) throw std::runtime_error("the service did not start");
    } catch (const std::exception& e) {
      Say(std::string("start failed: ") + e.what());
      return 1;
    }
    service_ptr = service.get();
    Say("guid " + NodeIdentity().FGUID);

    std::mutex holds_mutex;
    std::map<std::uint32_t, TKKMHold> holds;
    std::vector<std::thread> workers;
    std::atomic<int> active{0};
    std::thread commands([&] {
      std::string line;
      while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        std::uint32_t id = 0;
        in >> cmd >> id;
        if (cmd == "quit") break;
        if (cmd == "store") {
          kkm_test::StoreUnkeyedRegister(id);
          Say("stored " + std::to_string(id));
        } else if (cmd == "take") {
          ++active;
          workers.emplace_back([&, id] {
            const std::int64_t t0 = MonoNs();
            try {
              TKKMHold hold = service_ptr->GetKKM(1, id);
              {
                std::lock_guard lock(holds_mutex);
                holds[id] = std::move(hold);
              }
              Say("taken " + std::to_string(id) + " " + std::to_string(t0));
            } catch (const std::exception& e) {
              Say("failed " + std::to_string(id) + " " + std::to_string(GetHelpContext(e)));
            }
            --active;
          });
        } else if (cmd == "release") {
          TKKMHold hold;
          {
            std::lock_guard lock(holds_mutex);
            hold = std::move(holds[id]);
            holds.erase(id);
          }
          service_ptr->ReleaseKKM(hold, false);
          Say("released " + std::to_string(id));
        } else if (cmd == "busy") {
          std::string out = "busy";
          for (const auto& e : service_ptr->BusyListSnapshot())
            out += " " + std::to_string(e.ofd_id) + ":" +
                   (e.handler_guid == NodeIdentity().FGUID ? "own" : "peer") + "@" +
                   e.handler_address;
          Say(out);
        } else if (cmd == "watch") {
          watched = id;
          Say("watching " + std::to_string(id));
          SyncInMainThread([] {});  // the hook looks at the list after this step
        }
      }
      quit = true;
      WakeMainThread();
    });
    while (!quit) RunMainThreadQueue(std::chrono::milliseconds(100));
    commands.join();
    // Workers may wait in GetKKM on busy-list steps: serve them until they end.
    RunMainThreadUntil([&] { return active == 0; }, std::chrono::milliseconds(1));
    for (auto& w : workers) w.join();
    {
      std::lock_guard lock(holds_mutex);
      holds.clear();  // given back without saving
    }
    service_ptr = nullptr;
    service.reset();
  }
  DrainMainThreadQueue();
  CloseLogSinks();
  ClearNodeIdentity();
  return 0;
}
