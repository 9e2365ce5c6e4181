#pragma once
// The connection side of the snapshot service: one thread waits on every connection at
// once (epoll), reads and bounds request heads there, and only a whole request goes to a
// pool thread for its answer. So a client that sends slowly, or sends too much, holds no
// pool thread and costs at most the limits of THttpLimits; pipelined requests are
// answered in order; a client that half-closes after its request still gets the answer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/http_request_reader.h"

// An open file whose bytes [Offset, Offset + Length) are the body of a reply; the
// connection thread sends them from the file as the client takes them.
struct THttpFileBody {
  THttpFileBody(int fd, uint64_t offset, uint64_t length) : Fd(fd), Offset(offset), Length(length) {}
  ~THttpFileBody();
  THttpFileBody(const THttpFileBody&) = delete;
  THttpFileBody& operator=(const THttpFileBody&) = delete;
  const int Fd;  // owned
  const uint64_t Offset;
  const uint64_t Length;
};

// A body made while it is sent, whose length is not known in advance. The server calls it on
// a pool thread, one call at a time, whenever the client has taken most of what was made, so a
// client that reads slowly slows it down and one that stalls is cut by the stall rule. Each
// call appends the next bytes to chunk (any amount; a few tens of kilobytes suit best). More:
// call again; End: that was the last; Failed: the body cannot be finished, and the connection
// ends without its last chunk so the client sees it cut short. When the client goes away or
// the server stops, it is not called again and is destroyed soon after.
enum class THttpStep { More, End, Failed };
using THttpProducer = std::function<THttpStep(std::string& chunk)>;

struct THttpResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  THttpHeaders Headers;  // beyond the usual ones; none on the snapshot service
  // Set: the body comes from the file instead of Body.
  std::shared_ptr<THttpFileBody> File;
  // Set: the body comes from it instead of Body, in chunks (HTTP/1.1) or up to the end of
  // the connection (HTTP/1.0).
  THttpProducer Stream;
};

// Runs on pool threads, several at once. Must not throw.
using THttpHandler = std::function<void(const THttpRequest&, THttpResponse&)>;
// Monotonic milliseconds; deadlines are measured with it.
using THttpClock = std::function<int64_t()>;

class TElasticTaskQueue;

class THttpServer {
 public:
  // maxThreads bounds the pool that runs handler; threads beyond a few that stand idle for a
  // minute by the clock end.
  THttpServer(THttpHandler handler, const THttpLimits& limits, size_t maxThreads, THttpClock clock);
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Binds and listens (port 0 = any free port). 0 on success, else the errno of the
  // failing call.
  int Bind(const std::string& address, uint16_t port);
  uint16_t Port() const { return FPort; }
  // Starts the connection thread; after a successful Bind.
  void Start();
  // Closes the listening socket and every connection, then waits for the handlers still
  // running: none runs after it returns. Safe to call more than once.
  void Stop();
  // Makes the connection thread look at its deadlines and idle threads now (a test's clock
  // moved).
  void Wake();
  // Request threads running now, busy or idle.
  size_t Threads() const;
  // Client connections open now.
  size_t Connections() const { return FOpen.load(); }

 private:
  struct TConnection;
  struct TStream;
  struct TDone {
    uint64_t Id;
    std::string Bytes;
    bool Close;
    std::shared_ptr<THttpFileBody> File;
    std::shared_ptr<TStream> Stream;
  };
  // Bytes of a streamed body made on a pool thread.
  struct TSlice {
    uint64_t Id;
    std::string Bytes;
    THttpStep Step;
  };

  void Run();
  void Accept();
  void CloseConnection(uint64_t id);
  void OnReadable(TConnection& c);
  void OnWritable(TConnection& c);
  void Advance(TConnection& c);
  void Reply(TConnection& c, std::string bytes, bool close,
             std::shared_ptr<THttpFileBody> file = nullptr,
             std::shared_ptr<TStream> stream = nullptr);
  // Sends the file part of a reply; false when it is not done yet (or the connection closed).
  bool SendFile(TConnection& c);
  // Asks a pool thread for the next slice of a streamed body unless one is being made or
  // enough waits to be sent.
  void Produce(TConnection& c);
  void TakeSlice(TSlice& slice);
  void AfterReply(TConnection& c);
  void TakeDone();
  void CheckDeadlines();
  void Watch(TConnection& c, uint32_t events);
  // At the cap: closes a connection that has had its share (unread answers, stalled, most
  // answers) to make room for a newcomer; false when none may go.
  bool MakeRoom();

  const THttpHandler FHandler;
  const THttpLimits FLimits;
  const THttpClock FClock;
  std::unique_ptr<TElasticTaskQueue> FPool;
  int FListen = -1;
  int FEpoll = -1;
  int FWakeFd = -1;
  uint16_t FPort = 0;
  std::thread FThread;
  bool FStarted = false;

  // Owned by the connection thread.
  std::unordered_map<uint64_t, std::unique_ptr<TConnection>> FConnections;
  uint64_t FNextId = 2;  // 0 and 1 mark the listening socket and the wake-up event
  int64_t FAcceptPausedUntil = 0;
  std::atomic<size_t> FOpen{0};  // FConnections.size(), for other threads

  // Answers and slices of streamed bodies handed back by pool threads.
  std::mutex FDoneLock;
  std::vector<TDone> FDone;
  std::vector<TSlice> FSlices;
  bool FStopping = false;  // under FDoneLock
};
