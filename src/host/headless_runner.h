#pragma once
// Runs the server without a window, as a service does: every status line goes to the
// output as "<time stamp>\t<text>\n", flushed at once; the runtime's close request,
// SIGINT and SIGTERM run the orderly shutdown.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "host/pellmar_server.h"
#include "host/service_notifier.h"

struct THeadlessOptions {
  TServerPaths Paths;
  TServerHooks Hooks;
  FILE* Out = stdout;  // status lines
  FILE* Err = stderr;  // a start-up step that failed
  // SIGINT and SIGTERM end the run. Blocks both in the calling thread before any other
  // thread starts, so that they reach only the runner.
  bool HandleSignals = true;
  // Called once the message handle exists (tests post to it).
  std::function<void(uint32_t handle)> OnHandle;
  // Called on the runner's thread once the runtime has accepted the connection, right
  // before start-up (which may take a while with many cameras).
  std::function<void()> OnStarting;
  // Called after the orderly shutdown with why the run ended (the run report's English
  // text), on the runner's thread.
  std::function<void(const std::string& why)> OnEnded;
  TStatusLog::TClock Clock;
  // Reports to systemd. Null: one from the environment (none without NOTIFY_SOCKET).
  std::shared_ptr<TServiceNotifier> Notifier;
};

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards inherit it.
// Call first thing in main's thread, before any layer starts a thread of its own.
void BlockShutdownSignals();

// Waits for SIGINT or SIGTERM on a thread of its own and calls onSignal once (on that
// thread) with the signal's number. The signals must be blocked in every thread
// (BlockShutdownSignals).
class TShutdownSignals {
 public:
  explicit TShutdownSignals(std::function<void(int signal)> onSignal);
  ~TShutdownSignals();
  TShutdownSignals(const TShutdownSignals&) = delete;
  TShutdownSignals& operator=(const TShutdownSignals&) = delete;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

// 1: the runtime refused the connection (nothing was printed). 0: orderly shutdown.
int RunHeadless(THeadlessOptions options);
