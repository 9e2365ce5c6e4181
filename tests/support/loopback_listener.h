#pragma once
// A TCP socket listening on a loopback address at a port the system picks. It never accepts
// by itself: tests use it to hold a port, to watch what its queue takes, or as the socket of a
// small test server. ConnectLoopback is the client side.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>

class TLoopbackListener {
 public:
  explicit TLoopbackListener(int backlog = 1, const char* address = "127.0.0.1") {
    Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    socklen_t length = sizeof(addr);
    if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(Fd, backlog) != 0 ||
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      return;
    Port = ntohs(addr.sin_port);
  }
  ~TLoopbackListener() {
    if (Fd >= 0) ::close(Fd);
  }
  TLoopbackListener(const TLoopbackListener&) = delete;
  TLoopbackListener& operator=(const TLoopbackListener&) = delete;

  int Fd = -1;
  uint16_t Port = 0;  // 0 when the socket could not be set up
};

// A socket connected to 127.0.0.1:port, or -1. The time-outs only keep a broken test from
// hanging; they measure nothing.
inline int ConnectLoopback(uint16_t port, int timeoutSec = 20) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{timeoutSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  ::close(fd);
  return -1;
}
