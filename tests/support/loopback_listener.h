#pragma once
// A TCP socket listening on 127.0.0.1 at a port the system picks. It never accepts: tests use
// it to hold a port, or to watch what its queue takes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

class TLoopbackListener {
 public:
  explicit TLoopbackListener(int backlog = 1) {
    Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
