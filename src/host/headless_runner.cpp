/*
 * Runs the server on the calling thread, with a queue in place of a window's message loop. Host
 * messages, log wake-ups and signals arrive through callbacks that post to the queue or set a
 * flag; the loop takes them in batches, prints status lines and passes camera events to the
 * server. The order is fixed: register the handle, connect the runtime, start up, loop, shut down.
 * A failed connection returns before start-up, while a standard exception from start-up still
 * leads into the loop.
 */
#include "host/headless_runner.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/host_messages.h"

namespace {

struct TMessage {
  uint32_t msg;
  uintptr_t wParam;
  intptr_t lParam;
};

// The headless loop's message queue: window messages, "status lines waiting" and stop.
class THeadlessQueue {
 public:
  void Post(const TMessage& m) {
    std::lock_guard<std::mutex> g(lock_);
    messages_.push_back(m);
    ready_.notify_one();
  }
  void LinesWaiting() {
    std::lock_guard<std::mutex> g(lock_);
    lines_ = true;
    ready_.notify_one();
  }
  void Stop() {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
    ready_.notify_one();
  }
  // Waits for work; false once a stop was asked.
  bool Wait(std::deque<TMessage>& messages, bool& lines) {
    std::unique_lock<std::mutex> g(lock_);
    ready_.wait(g, [this] { return stop_ || lines_ || !messages_.empty(); });
    // The caller's deque becomes the new queue, so it must come in empty or its old messages would
    // be delivered again. Messages are handed over even when a stop is reported.
    messages.swap(messages_);
    lines = lines_;
    lines_ = false;
    return !stop_;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<TMessage> messages_;
  bool lines_ = false;
  bool stop_ = false;
};

void PrintLines(TStatusLog& log, FILE* out) {
  for (const TStatusLine& line : log.TakeLines()) {
    std::fprintf(out, "%s\t%s\n", line.key.c_str(), line.text.c_str());
  }
  std::fflush(out);
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct TShutdownSignals::TImpl {
  sigset_t set;
  std::atomic<bool> done{false};
  std::thread thread;
};

TShutdownSignals::TShutdownSignals(std::function<void(int signal)> onSignal)
    : impl_(std::make_unique<TImpl>()) {
  // Done before the thread starts, because it inherits the mask; sigtimedwait needs the signals
  // blocked, or their default action would end the process.
  BlockShutdownSignals();
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  impl_->thread = std::thread([impl = impl_.get(), onSignal = std::move(onSignal)] {
    // The 200 ms timeout lets the thread notice done, so the destructor's join waits about that
    // long at most unless onSignal is running.
    const timespec pause{0, 200 * 1000 * 1000};
    while (!impl->done) {
      const int sig = sigtimedwait(&impl->set, nullptr, &pause);
      if (sig > 0) {
        onSignal(sig);
        return;
      }
    }
  });
}

TShutdownSignals::~TShutdownSignals() {
  impl_->done = true;
  impl_->thread.join();
}

int RunHeadless(THeadlessOptions options) {
  THeadlessQueue queue;
  std::unique_ptr<TShutdownSignals> signals;
  std::atomic<int> stopSignal{0};
  if (options.HandleSignals) {
    signals = std::make_unique<TShutdownSignals>([&queue, &stopSignal](int sig) {
      // Set before the queue is woken, so the loop finds the signal's number when it picks the
      // stop reason.
      stopSignal = sig;
      queue.Stop();
    });
  }

  const uint32_t handle = RegisterHostWindow(
      [&queue](uint32_t msg, uintptr_t wParam, intptr_t lParam) {
        queue.Post({msg, wParam, lParam});
      });
  // Declared before the server and after the queue, so on every return the handle outlives the
  // server and is gone before the queue is.
  struct TUnregister {
    uint32_t h;
    ~TUnregister() { UnregisterHostWindow(h); }
  } unregister{handle};
  if (options.OnHandle) options.OnHandle(handle);

  // The pause hook is built before the server exists and reaches it through this pointer, which is
  // set only while ConnectRuntime runs.
  TPellmarServer* waiting = nullptr;
  if (!options.Hooks.RuntimeRetryPause) {
    // While start-up waits for a busy runtime its lines are shown at once, and a stop asked
    // for ends the wait.
    options.Hooks.RuntimeRetryPause = [&stopSignal, &waiting,
                                       out = options.Out](std::chrono::milliseconds ms) {
      if (waiting) PrintLines(waiting->StatusLog(), out);
      const auto end = std::chrono::steady_clock::now() + ms;
      // Sleeping in 20 ms slices lets a signal cut a long pause short; the false result then makes
      // ConnectRuntime give up.
      while (stopSignal == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return stopSignal == 0;
    };
  }
  THostServices services;
  services.WindowHandle = handle;
  TPellmarServer server(std::move(services), options.Paths, std::move(options.Hooks),
                        std::move(options.Clock));
  waiting = &server;
  const int32_t connection = server.ConnectRuntime();
  waiting = nullptr;
  if (connection < 0) {
    PrintLines(server.StatusLog(), options.Out);
    // A stop asked for while connecting is an orderly end, not a failure.
    return stopSignal != 0 ? 0 : 1;
  }
  if (options.OnStarting) options.OnStarting();

  std::shared_ptr<TServiceNotifier> notifier = options.Notifier;
  if (!notifier) {
    notifier = TServiceNotifier::FromEnvironment([err = options.Err](const std::string& worker) {
      std::fprintf(err, "pellmar_video_server: %s makes no progress: watchdog keep-alives stop\n",
                   worker.c_str());
      std::fflush(err);
    });
  }

  server.StatusLog().SetWakeup([&queue] { queue.LinesWaiting(); });
  std::string failure;
  try {
    server.StartUp();
  } catch (const std::exception& e) {
    // As the window does: report it and keep what was started running.
    failure = e.what();
    std::fprintf(options.Err, "pellmar_video_server: start-up stopped: %s\n", e.what());
    std::fflush(options.Err);
  }
  if (notifier) notifier->Ready([&server] { return server.Progress(); }, failure);

  TStopReason why;
  std::deque<TMessage> messages;
  bool lines = false;
  bool running = true;
  while (running) {
    running = queue.Wait(messages, lines);
    PrintLines(server.StatusLog(), options.Out);
    for (const TMessage& m : messages) {
      // A close request ends the run at once, and messages behind it in the same batch are
      // dropped.
      if (m.msg == WM_HOST_COMMAND && (m.wParam == 2 || m.wParam == 3)) {
        why = StopReasonRuntimeClose(static_cast<int>(m.wParam));
        running = false;
        break;
      }
      if (m.msg == WM_DVR_MESSAGE) server.WMDVRMessage(m.wParam, m.lParam);
    }
    messages.clear();
    PrintLines(server.StatusLog(), options.Out);
  }

  // Each fallback applies only while no reason has a report text, so a close request wins over a
  // signal that came with it.
  if (why.Report.empty()) why = StopReasonSignal(stopSignal.load());
  if (why.Report.empty()) why = StopReasonRequested();
  if (notifier) notifier->Stopping();
  server.ShutDown(why);
  server.StatusLog().SetWakeup({});
  // The loop has ended, so the lines added during shutdown are printed here.
  PrintLines(server.StatusLog(), options.Out);
  if (options.OnEnded) options.OnEnded(why.Report);
  return 0;
}
