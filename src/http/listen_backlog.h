#pragma once
// The accept queue of a socket some library already listens on.

#include <cstdint>

// cpp-httplib as packaged listens with a backlog of 5: a few stations connecting at the same
// moment overflow it, and each one dropped waits a second before its connection is tried
// again. Finds this process's listening TCP sockets bound to port and listens on them again
// with backlog, which only resizes their queues. Returns how many sockets it resized.
int EnlargeListenBacklog(uint16_t port, int backlog);
