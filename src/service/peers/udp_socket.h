// The datagram socket of the exchange between instances: one socket on 0.0.0.0 and the port,
// broadcasting enabled. Linux delivers broadcasts only to sockets bound to the wildcard (or the
// broadcast) address, so one binding per local address would hear no notices; every send goes
// out from this socket, so its source port is the service's port and a unicast answer reaches
// the asker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace korvane {

// What the reading thread hands over: the datagram's bytes and its sender.
using TUdpReceiveProc =
    std::function<void(std::string_view data, const std::string& peer_ip, std::uint16_t peer_port)>;

class TUdpSocket {
 public:
  // Large enough for any IPv4 datagram: nothing is ever cut short.
  static constexpr std::size_t kReceiveBufferSize = 65536;

  TUdpSocket() = default;
  TUdpSocket(const TUdpSocket&) = delete;
  TUdpSocket& operator=(const TUdpSocket&) = delete;
  ~TUdpSocket() { Close(); }

  // Binds 0.0.0.0:port with SO_BROADCAST. Throws std::system_error on failure.
  void Open(std::uint16_t port);
  bool IsOpen() const noexcept { return fd_ >= 0; }
  std::uint16_t Port() const noexcept { return port_; }

  // Starts the reading thread; every datagram is handed to the procedure, one at a time.
  // A datagram longer than the buffer (impossible over IPv4) is handed over as empty text.
  void StartReading(TUdpReceiveProc on_datagram);

  // One datagram to an IPv4 address. Throws std::system_error on failure. Any thread.
  void SendTo(const std::string& ip, std::uint16_t port, std::string_view data) const;

  // Stops the reading thread (waiting for the datagram it is handing over) and closes the
  // socket. On the main thread, the main-thread queue is run meanwhile, so a hand-over to the
  // main thread that is under way can finish.
  void Close();

 private:
  void ReadLoop();

  int fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  TUdpReceiveProc on_datagram_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reader_done_{false};
};

}  // namespace korvane
