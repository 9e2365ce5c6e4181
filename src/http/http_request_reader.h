#pragma once
// Reading HTTP/1.1 requests off a connection, bounded: a request head may not grow beyond
// the limits below, and a body is counted and skipped, never kept. The server feeds the
// bytes it reads; a reader holds at most MaxQueuedRequests whole requests and one
// unfinished one, and leaves what a client pipelined beyond them unread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct THttpLimits {
  size_t MaxRequestLineBytes = 8192;  // longer: 414
  size_t MaxHeaderLineBytes = 8192;   // one header line longer: 431
  size_t MaxHeaderBytes = 16384;      // request line and headers together: 431
  size_t MaxHeaderCount = 64;         // more header lines: 431
  size_t MaxBodyBytes = 64 * 1024;    // larger body: 413
  // From the moment the server waits for a request until its last byte has arrived. Not
  // per read: a client dripping a byte now and then is cut off all the same (408).
  int64_t RequestTimeoutMs = 10000;
  // Between two requests of one connection with nothing sent yet.
  int64_t KeepAliveTimeoutMs = 5000;
  // From a reply being ready until the client has taken all of it.
  int64_t WriteTimeoutMs = 30000;
  // A reply none of whose bytes the client has taken for this long: the connection ends.
  int64_t StallTimeoutMs = 10000;
  // After an error reply the client's further bytes are read and dropped this long, so
  // the reply is not lost to a reset; then the connection closes.
  int64_t LingerMs = 2000;
  size_t MaxRequestsPerConnection = 1000;
  // Whole requests of one connection read ahead of their answers (pipelining); the rest
  // waits in the socket, so the client's sending is held up.
  size_t MaxQueuedRequests = 8;
  // Open connections. Beyond, a new one pushes out the connection that has made no
  // progress for longest: one waiting for a request, or one whose reply the client does
  // not take. Connections whose request is being answered stay.
  size_t MaxConnections = 512;
};

struct THttpRequest {
  std::string Method;
  std::string Target;   // as sent
  std::string Path;     // Target without the query string, percent-escapes decoded
  std::string Version;  // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> Headers;  // in order, values trimmed
  // HTTP/1.1 without "Connection: close"; HTTP/1.0 only with "Connection: keep-alive".
  bool KeepAlive = true;
  bool ExpectContinue = false;
  std::string Peer;  // the client's address, filled in by the server

  // The first header of that name (letter case ignored), or nullptr.
  const std::string* Header(std::string_view name) const;
};

class TRequestReader {
 public:
  enum class TState { NeedMore, Ready, Failed };

  explicit TRequestReader(const THttpLimits& limits) : limits_(limits) {}

  // Takes all the bytes; they are looked at by Next.
  void Append(const char* data, size_t size) { in_.append(data, size); }
  // Takes bytes up to the end of the MaxQueuedRequests-th whole request waiting for Next and
  // returns how many it took: the rest is to be offered again once Next has made room.
  size_t Feed(const char* data, size_t size);
  // No room for more bytes until Next has taken a request.
  bool Full() const { return queue_.size() >= limits_.MaxQueuedRequests; }
  // Advances over what has arrived. Ready: the next whole request is in request (head
  // parsed, body skipped) and its bytes are consumed. Failed (after every whole request
  // before the fault): ErrorStatus() tells the status to answer before closing; the
  // reader is of no further use.
  TState Next(THttpRequest& request);
  int ErrorStatus() const { return error_; }
  // True once per request whose head asked for "100-continue": with the request Next
  // returned, or, while Next needs more, for the request whose body is awaited.
  bool TakeContinue();
  // Bytes of a request that has not fully arrived yet (0 = waiting for a new request).
  bool InRequest() const { return phase_ != TPhase::Head || !in_.empty(); }

 private:
  enum class TPhase { Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer };

  struct TQueued {
    THttpRequest Request;
    bool Continue;  // its head asked for 100-continue, none sent yet
  };

  TState Fail(int status);
  // The next request from in_ alone, as Next without the queue.
  TState Parse(THttpRequest& request);
  TState ScanHead(THttpRequest& request);
  TState ParseHead(std::string_view head, THttpRequest& request);
  // Consumes body bytes from the front of in_; true when the body has ended.
  bool SkipBody(TState& failure);
  // A line (without its line end) from the front of in_ while skipping a chunked body.
  bool TakeBodyLine(std::string& line, size_t maxBytes, bool& tooLong);

  const THttpLimits limits_;
  std::string in_;
  TPhase phase_ = TPhase::Head;
  size_t scanned_ = 0;      // head bytes already looked at
  size_t lineStart_ = 0;    // start of the head line being read
  size_t headerLines_ = 0;  // lines after the request line
  uint64_t bodyLeft_ = 0;   // Content-Length or chunk bytes still to skip
  uint64_t bodyTotal_ = 0;
  THttpRequest pending_;       // parsed head whose body is still arriving
  std::deque<TQueued> queue_;  // whole requests read ahead by Feed
  bool continue_ = false;      // pending_'s head asked for 100-continue, none sent yet
  bool takeContinue_ = false;
  int error_ = 0;
};

// Percent-escapes (%XX and %uXXXX) decoded as the snapshot paths have always been; a
// broken escape stays as it is. "+" stays "+".
std::string DecodeUrlPath(std::string_view text);

// The reason phrase of a status as the service sends it.
const char* HttpReasonPhrase(int status);

using THttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Status line, headers and (unless head) the body of a reply. keepAliveTimeoutS and
// maxRequests fill the Keep-Alive header of a connection that stays open.
std::string FormatHttpResponse(int status, std::string_view contentType, std::string_view body,
                               bool head, bool close, int keepAliveTimeoutS, size_t maxRequests);
// A body whose length is not known when its head is sent: no Content-Length.
inline constexpr uint64_t kHttpUnknownLength = UINT64_MAX;
// Status line and headers of a reply whose body (contentLength bytes, or kHttpUnknownLength)
// follows separately; extra headers go after the usual ones.
std::string FormatHttpResponseHead(int status, std::string_view contentType,
                                   uint64_t contentLength, bool head, bool close,
                                   int keepAliveTimeoutS, size_t maxRequests,
                                   const THttpHeaders& extra);
