#include "http/listen_backlog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/loopback_listener.h"

namespace {

// Starts n connections at once and counts those the listener took into its queue within
// a fifth of a second; the others wait for their SYN to be sent again a second later.
int ConnectionsTaken(uint16_t port, int n) {
  std::vector<pollfd> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    fds.push_back({fd, POLLOUT, 0});
  }
  // Waits until every one is taken or the fifth of a second is over.
  int taken = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (taken < n && std::chrono::steady_clock::now() < deadline) {
    ::poll(fds.data(), fds.size(), 20);
    for (pollfd& p : fds) {
      if (p.fd < 0 || !(p.revents & POLLOUT)) continue;
      int error = -1;
      socklen_t length = sizeof(error);
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) ++taken;
      ::close(p.fd);
      p.fd = -1;  // poll skips it from now on
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  return taken;
}

TEST(ListenBacklog, ABurstOfStationsIsTakenAtOnce) {
  {
    // Without it, a queue of five drops most of a burst of twenty.
    TLoopbackListener small(5);
    ASSERT_NE(small.Port, 0);
    EXPECT_LT(ConnectionsTaken(small.Port, 20), 20);
  }
  TLoopbackListener listener(5);
  ASSERT_NE(listener.Port, 0);
  EXPECT_EQ(EnlargeListenBacklog(listener.Port, 128), 1);
  EXPECT_EQ(ConnectionsTaken(listener.Port, 20), 20);
}

TEST(ListenBacklog, OnlyTheListeningSocketOfThatPortIsTouched) {
  TLoopbackListener listener(5);
  ASSERT_NE(listener.Port, 0);
  // A connection the listener accepted has the same local port but does not listen.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(listener.Port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const int accepted = ::accept(listener.Fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  const uint16_t other = listener.Port == 65535 ? 65534 : listener.Port + 1;
  EXPECT_EQ(EnlargeListenBacklog(other, 128), 0);
  EXPECT_EQ(EnlargeListenBacklog(listener.Port, 128), 1);
  ::close(accepted);
  ::close(client);
}

}  // namespace
