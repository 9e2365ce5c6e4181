// What clients send on a connection, fed to the request reader in pieces of a size the
// input chooses: every outcome must be a whole request within the limits or one of the
// refusal statuses.
//   fuzz_http_head fuzz/http/corpus/head
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/http_request_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  THttpLimits limits;
  limits.MaxRequestLineBytes = 256;
  limits.MaxHeaderLineBytes = 128;
  limits.MaxHeaderBytes = 512;
  limits.MaxHeaderCount = 8;
  limits.MaxBodyBytes = 64;
  const size_t piece = 1 + data[0] % 16;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  size = size - 1;
  TRequestReader reader(limits);
  for (size_t at = 0; at < size; at += piece) {
    reader.Append(bytes + at, std::min(piece, size - at));
    for (;;) {
      THttpRequest request;
      const TRequestReader::TState state = reader.Next(request);
      if (state == TRequestReader::TState::NeedMore) break;
      if (state == TRequestReader::TState::Failed) {
        const int s = reader.ErrorStatus();
        if (s != 400 && s != 413 && s != 414 && s != 431) __builtin_trap();
        return 0;
      }
      if (request.Version != "HTTP/1.1" && request.Version != "HTTP/1.0") __builtin_trap();
      if (request.Headers.size() > limits.MaxHeaderCount) __builtin_trap();
      if (request.Target.size() > limits.MaxRequestLineBytes) __builtin_trap();
      (void)FormatHttpResponse(200, "text/plain", request.Path, request.Method == "HEAD",
                               !request.KeepAlive, 5, 1000);
    }
  }
  return 0;
}
