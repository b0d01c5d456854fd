/*
 * Wraps one IPv4 datagram socket and a reading thread. Open binds the socket and creates an
 * eventfd. StartReading launches ReadLoop, which polls both descriptors and hands each datagram to
 * the stored procedure. Close writes to the eventfd to wake that poll, waits for the reader while
 * serving the main-thread queue, joins it and closes both descriptors. Open must precede
 * StartReading, which returns at once on a closed socket.
 */
#include "service/peers/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "foundation/core/main_thread.h"

namespace korvane {

namespace {

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

void TUdpSocket::Open(std::uint16_t port) {
  // Reopening first stops any reader of the previous socket and closes its descriptors.
  Close();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowErrno("socket");
  const int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    // close may overwrite errno, so the bind or setsockopt error is kept and restored for
    // ThrowErrno.
    const int err = errno;
    ::close(fd);
    errno = err;
    ThrowErrno("bind");
  }
  // The eventfd is the second descriptor ReadLoop polls; writing it in Close is what wakes a poll
  // that waits with no timeout.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    ThrowErrno("eventfd");
  }
  // Members are set only once every step has succeeded, so a throw leaves the socket closed.
  fd_ = fd;
  wake_fd_ = wake;
  port_ = port;
}

void TUdpSocket::StartReading(TUdpReceiveProc on_datagram) {
  // A closed socket or a reader still joinable makes this a no-op; the earlier procedure stays.
  if (fd_ < 0 || reader_.joinable()) return;
  on_datagram_ = std::move(on_datagram);
  stop_ = false;
  reader_done_ = false;
  reader_ = std::thread([this] { ReadLoop(); });
}

void TUdpSocket::ReadLoop() {
  std::vector<char> buffer(kReceiveBufferSize);
  while (!stop_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // EINTR is retried; any other poll error ends the reader.
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // stop_ is checked as well as the eventfd, so a datagram that arrives together with the
    // wake-up is not handed over.
    if (stop_ || (p[1].revents & POLLIN)) break;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC makes n the datagram's real length even when larger than the buffer; MSG_DONTWAIT
    // keeps a readiness that vanished from blocking the loop.
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) continue;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    // A datagram longer than the buffer, n > 65536, is handed over with length 0, as empty text.
    const std::size_t len =
        static_cast<std::size_t>(n) > buffer.size() ? 0 : static_cast<std::size_t>(n);
    try {
      on_datagram_(std::string_view(buffer.data(), len), ip, ntohs(from.sin_port));
    } catch (...) {
      // The receiver logs what it refuses; a failure here must not end the reading.
    }
  }
  // Close serves the main-thread queue until this flag is set, then joins.
  reader_done_ = true;
}

void TUdpSocket::SendTo(const std::string& ip, std::uint16_t port, std::string_view data) const {
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "UDP socket is closed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // inet_pton accepts only dotted IPv4 text, so a host name is refused with EINVAL.
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
    throw std::system_error(EINVAL, std::generic_category(), "not an IPv4 address: " + ip);
  const ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&a), sizeof a);
  if (n < 0) ThrowErrno("sendto");
}

void TUdpSocket::Close() {
  if (reader_.joinable()) {
    // stop_ is set before the eventfd is written, so the woken loop sees it on its check after
    // poll.
    stop_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(wake_fd_, &one, sizeof one);
    // The reader may be handing a datagram to the main thread.
    ServeMainThreadUntilEnded(reader_done_);
    reader_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  // With both descriptors at -1, a second Close, or the destructor after Close, does nothing.
  fd_ = wake_fd_ = -1;
}

}  // namespace korvane
