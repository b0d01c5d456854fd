// korvane-fake-ofd: an OFD on 127.0.0.1 for trying the service out and for tests that run it as
// a process. It answers every request as TOfdResponder does and prints one line per request.
//
//   korvane-fake-ofd [--port N] [--consumer-address URL]
//
// Port 7777 unless told (0: any free port); the first line says where it listens. Ends on
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_ofd_server.h"
#include "ofd_responder.h"

namespace {

const char* CommandName(int command) {
  switch (command) {
    case 1:
      return "TICKET";
    case 2:
      return "CLOSE_SHIFT";
    case 3:
      return "REPORT";
    case 5:
      return "INFO";
    case 6:
      return "MONEY_PLACEMENT";
    default:
      return "OTHER";
  }
}

int Usage() {
  std::fprintf(stderr, "usage: korvane-fake-ofd [--port N] [--consumer-address URL]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvane::fakes;
  long port = 7777;
  TOfdResponder::TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--port") {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (*end || port < 0 || port > 65535) return Usage();
    } else if (arg == "--consumer-address") {
      options.consumer_address = argv[++i];
    } else {
      return Usage();
    }
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the server's threads inherit the mask

  TOfdResponder responder(options);
  try {
    TFakeOfdServer server(static_cast<std::uint16_t>(port));
    server.SetResponder([&responder](const TReceivedFrame& frame) {
      TOfdScript answer = responder.Answer(frame);
      std::printf("kkm %u: request %u %s, token %u -> result %u, token %u\n", frame.header.id,
                  frame.header.ReqNum, CommandName(frame.request.command()), frame.header.token,
                  answer.response.result().result_code(), answer.token);
      std::fflush(stdout);
      return answer;
    });
    std::printf("fake OFD listening on 127.0.0.1:%u\n", server.Port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    std::printf("fake OFD stopped\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane-fake-ofd: cannot listen on 127.0.0.1:%ld: %s\n", port, e.what());
    return 1;
  }
  return 0;
}
