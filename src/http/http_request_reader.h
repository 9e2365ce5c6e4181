#pragma once
// Reading HTTP/1.1 requests off a connection, bounded: a request head may not grow beyond
// the limits below, and a body is counted and skipped, never kept. The server feeds the
// bytes it reads; a reader holds at most one unfinished request plus what the client
// pipelined behind it.

#include <cstddef>
#include <cstdint>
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
  // After an error reply the client's further bytes are read and dropped this long, so
  // the reply is not lost to a reset; then the connection closes.
  int64_t LingerMs = 2000;
  size_t MaxRequestsPerConnection = 1000;
  // Open connections. Beyond, a new one pushes out the connection that has waited longest
  // for a request; connections whose request is being answered stay.
  size_t MaxConnections = 512;
};

struct THttpRequest {
  std::string Method;
  std::string Target;   // as sent
  std::string Path;     // Target without the query string, percent-escapes decoded
  std::string Version;  // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> Headers;  // in order, values trimmed
  bool KeepAlive = true;                                     // no "Connection: close"
  bool ExpectContinue = false;

  // The first header of that name (letter case ignored), or nullptr.
  const std::string* Header(std::string_view name) const;
};

class TRequestReader {
 public:
  enum class TState { NeedMore, Ready, Failed };

  explicit TRequestReader(const THttpLimits& limits) : FLimits(limits) {}

  void Append(const char* data, size_t size) { FIn.append(data, size); }
  // Advances over what has arrived. Ready: the next whole request is in request (head
  // parsed, body skipped) and its bytes are consumed. Failed: ErrorStatus() tells the
  // status to answer before closing; the reader is of no further use.
  TState Next(THttpRequest& request);
  int ErrorStatus() const { return FError; }
  // True once per request whose head asked for "100-continue", as soon as the head is in.
  bool TakeContinue();
  // Bytes of a request that has not fully arrived yet (0 = waiting for a new request).
  bool InRequest() const { return FPhase != TPhase::Head || !FIn.empty(); }

 private:
  enum class TPhase { Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer };

  TState Fail(int status);
  TState ScanHead(THttpRequest& request);
  TState ParseHead(std::string_view head, THttpRequest& request);
  // Consumes body bytes from the front of FIn; true when the body has ended.
  bool SkipBody(TState& failure);
  // A line (without its line end) from the front of FIn while skipping a chunked body.
  bool TakeBodyLine(std::string& line, size_t maxBytes, bool& tooLong);

  const THttpLimits FLimits;
  std::string FIn;
  TPhase FPhase = TPhase::Head;
  size_t FScanned = 0;      // head bytes already looked at
  size_t FLineStart = 0;    // start of the head line being read
  size_t FHeaderLines = 0;  // lines after the request line
  uint64_t FBodyLeft = 0;   // Content-Length or chunk bytes still to skip
  uint64_t FBodyTotal = 0;
  THttpRequest FPending;  // parsed head whose body is still arriving
  bool FContinue = false;
  int FError = 0;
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
// Status line and headers of a reply whose body (contentLength bytes) follows separately;
// extra headers go after the usual ones.
std::string FormatHttpResponseHead(int status, std::string_view contentType,
                                   uint64_t contentLength, bool head, bool close,
                                   int keepAliveTimeoutS, size_t maxRequests,
                                   const THttpHeaders& extra);
