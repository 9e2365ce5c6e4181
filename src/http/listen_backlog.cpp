/*
 * Finds sockets by walking the process's own descriptor list in /proc/self/fd, so the library that
 * opened them need not expose its handle. Each descriptor must be a listening socket on the wanted
 * port before listen is called on it again. If the list can't be opened, the result is 0.
 */
#include "http/listen_backlog.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace {

// The port a socket is bound to, or 0 when it is no IPv4 or IPv6 socket.
uint16_t BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

}  // namespace

int EnlargeListenBacklog(uint16_t port, int backlog) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  int resized = 0;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long n = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor opendir itself holds for this
    // walk.
    if (end == entry->d_name || *end != '\0' || n < 0 || n == ::dirfd(dir)) continue;
    const int fd = static_cast<int>(n);
    int listening = 0;
    socklen_t length = sizeof(listening);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening)
      continue;
    if (BoundPort(fd) == port && ::listen(fd, backlog) == 0) ++resized;
  }
  ::closedir(dir);
  return resized;
}
