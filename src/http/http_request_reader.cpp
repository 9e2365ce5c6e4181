/*
 * Turns the byte stream of one connection into whole HTTP requests, and formats replies. Bytes
 * gather in in_; Parse finds a complete head, checks it, then drops the body from the front of the
 * buffer as it arrives, so the next request starts at offset 0. phase_ and the counters keep the
 * position between calls, which lets a request arrive in pieces of any size. Feed parses ahead
 * into queue_ up to the limit, and Next empties that queue before it parses by itself. A failure
 * is final: error_ stays set and later parsing answers Failed.
 */
#include "http/http_request_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace {

using pvs::base::HexDigitValue;
using pvs::base::SameTextAZ;

// HTTP's optional white space around values and list entries.
std::string_view Trim(std::string_view s) {
  return pvs::base::TrimView(s, pvs::base::IsBlankOrTab);
}

// True when the comma-separated list holds token (letter case ignored).
bool ListHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // Without a comma, substr takes the whole rest, so the last entry is compared too before the
    // loop ends.
    if (SameTextAZ(Trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The last entry of a comma-separated list, trimmed.
std::string_view LastOfList(std::string_view list) {
  const size_t comma = list.rfind(',');
  return Trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
}

// count hex digits at text[at...] as a number, or -1.
long HexAt(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return -1;
  long v = 0;
  for (size_t i = 0; i < count; ++i) {
    const int d = HexDigitValue(text[at + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Code points come from at most four hex digits, so three bytes are enough. For example 0x416
// gives 0xC0 | 0x10 = 0xD0, then 0x80 | 0x16 = 0x96.
void AppendUtf8(std::string& out, long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0xD800 || cp >= 0xE000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  // A lone surrogate gives nothing.
}

bool KnownMethod(std::string_view m) {
  for (std::string_view k :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"})
    if (m == k) return true;
  return false;
}

// A line without its LF and the CR before it, if any.
std::string_view WithoutLineEnd(std::string_view line) {
  // The LF has to go first, as the CR is looked for at the new end. One CR at most is removed; a
  // second one stays part of the line.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "METHOD target HTTP/1.x" (spaces between them); parts, if given, receive the three.
bool SplitRequestLine(std::string_view line, std::string_view* parts) {
  std::string_view found[3];
  size_t count = 0;
  while (!line.empty()) {
    const size_t sp = line.find(' ');
    const std::string_view part = line.substr(0, sp);
    // Runs of spaces give empty parts, which are passed over. A fourth word fails the line, and
    // parts is written only on success.
    if (!part.empty()) {
      if (count == 3) return false;
      found[count++] = part;
    }
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  if (count != 3 || !KnownMethod(found[0])) return false;
  if (found[2] != "HTTP/1.1" && found[2] != "HTTP/1.0") return false;
  if (parts != nullptr) std::copy(found, found + 3, parts);
  return true;
}

}  // namespace

// The pointer leads into Headers and holds until that vector is changed or destroyed.
const std::string* THttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers)
    if (SameTextAZ(key, name)) return &value;
  return nullptr;
}

std::string DecodeUrlPath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 1 < text.size() && text[i + 1] == 'u') {
        const long cp = HexAt(text, i + 2, 4);
        if (cp >= 0) {
          AppendUtf8(out, cp);
          // "%u0416" is six characters: five are skipped here and the sixth by the loop's own
          // step. A surrogate such as "%uD800" is consumed in the same way but adds nothing.
          i += 5;
          continue;
        }
      } else {
        const long c = HexAt(text, i + 1, 2);
        if (c >= 0) {
          out += static_cast<char>(c);
          i += 2;
          continue;
        }
      }
    }
    // Reached for ordinary characters and for the "%" of a broken escape. The characters after
    // that "%" then go through the loop by themselves, so "%zz" comes out unchanged.
    out += text[i];
  }
  return out;
}

const char* HttpReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

std::string FormatHttpResponse(int status, std::string_view contentType, std::string_view body,
                               bool head, bool close, int keepAliveTimeoutS, size_t maxRequests) {
  // The length passed is that of the body even for a head-only reply, so Content-Length tells what
  // the full reply would carry.
  std::string out = FormatHttpResponseHead(status, contentType, body.size(), head, close,
                                           keepAliveTimeoutS, maxRequests, {});
  if (!head) out.append(body);
  return out;
}

std::string FormatHttpResponseHead(int status, std::string_view contentType,
                                   uint64_t contentLength, bool head, bool close,
                                   int keepAliveTimeoutS, size_t maxRequests,
                                   const THttpHeaders& extra) {
  // Headers in the order and form stations have always received them; extra ones (none on
  // the snapshot service) follow.
  bool ownRanges = false;
  // An Accept-Ranges among the extra headers replaces the built-in one, so the reply does not
  // carry two. The name is compared with letter case.
  for (const auto& [name, value] : extra) ownRanges = ownRanges || name == "Accept-Ranges";
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, HttpReasonPhrase(status));
  if (head && !ownRanges) out += "Accept-Ranges: bytes\r\n";
  if (close) out += "Connection: close\r\n";
  if (contentLength != kHttpUnknownLength)
    out += fmt::format("Content-Length: {}\r\n", contentLength);
  if (!contentType.empty()) out += fmt::format("Content-Type: {}\r\n", contentType);
  if (!close)
    out += fmt::format("Keep-Alive: timeout={}, max={}\r\n", keepAliveTimeoutS, maxRequests);
  for (const auto& [name, value] : extra) out += fmt::format("{}: {}\r\n", name, value);
  out += "\r\n";
  return out;
}

// Drops the buffered input and frees its memory. Any view into in_ is dead after this call, so
// callers return at once.
TRequestReader::TState TRequestReader::Fail(int status) {
  error_ = status;
  in_.clear();
  in_.shrink_to_fit();
  return TState::Failed;
}

bool TRequestReader::TakeContinue() {
  const bool c = takeContinue_;
  takeContinue_ = false;
  return c;
}

size_t TRequestReader::Feed(const char* data, size_t size) {
  // After a failure the bytes are reported as taken though they are dropped, so the caller does
  // not offer them again. A full queue takes none.
  if (Full() || error_ != 0) return error_ != 0 ? size : 0;
  in_.append(data, size);
  while (!Full()) {
    TQueued q;
    const TState s = Parse(q.Request);
    if (s != TState::Ready) return size;
    // The flag moves into the queue with its request and is cleared, since the next Parse may read
    // another head and set it anew.
    q.Continue = continue_;
    continue_ = false;
    queue_.push_back(std::move(q));
  }
  // Whatever follows the last queued request came with these bytes (before them in_ held
  // no whole request): give it back to wait in the socket.
  const size_t left = std::min(in_.size(), size);
  in_.clear();
  // Both are offsets into in_ and mean nothing once it is emptied.
  scanned_ = lineStart_ = 0;
  return size - left;
}

TRequestReader::TState TRequestReader::Next(THttpRequest& request) {
  takeContinue_ = false;
  if (!queue_.empty()) {
    request = std::move(queue_.front().Request);
    takeContinue_ = queue_.front().Continue;
    queue_.pop_front();
    return TState::Ready;
  }
  const TState s = Parse(request);
  // Also done when Parse needs more: the head may be complete with its body still awaited, and the
  // client must be told to go on. Clearing continue_ keeps the same request from being announced
  // again when its body ends.
  takeContinue_ = continue_;
  continue_ = false;
  return s;
}

TRequestReader::TState TRequestReader::Parse(THttpRequest& request) {
  if (error_ != 0) return TState::Failed;
  if (phase_ == TPhase::Head) {
    // Empty lines before a request are passed over (some clients end a body with one).
    if (lineStart_ == 0) {
      // An offset of 0 means the request line is not complete yet. A lone CR at the end of the
      // buffer is left in place until the byte after it shows whether it belongs to an empty line.
      size_t skip = 0;
      for (;;) {
        if (in_.compare(skip, 2, "\r\n") == 0)
          skip += 2;
        else if (in_.compare(skip, 1, "\n") == 0)
          skip += 1;
        else
          break;
      }
      if (skip > 0) {
        in_.erase(0, skip);
        // The erase shifted the buffer, so an old search position could lie behind the first LF.
        scanned_ = 0;
      }
    }
    // pending_ keeps the parsed head across calls. Once ParseHead has moved phase_ on, later calls
    // go straight to the body.
    const TState s = ScanHead(pending_);
    if (s != TState::Ready) return s;
  }
  // SkipBody leaves this value alone when bytes are merely lacking and overwrites it when the body
  // is refused.
  TState failure = TState::NeedMore;
  if (!SkipBody(failure)) return failure;
  request = std::move(pending_);
  pending_ = THttpRequest{};
  phase_ = TPhase::Head;
  // in_ is not cleared, as it may already hold the start of the next request; the counters must
  // start from zero for it.
  scanned_ = lineStart_ = headerLines_ = 0;
  bodyLeft_ = bodyTotal_ = 0;
  return TState::Ready;
}

TRequestReader::TState TRequestReader::ScanHead(THttpRequest& request) {
  for (;;) {
    const bool requestLine = lineStart_ == 0;
    // The 2 makes room for CR LF: with the default limit, a line may take 8194 bytes including its
    // end.
    const size_t lineLimit =
        (requestLine ? limits_.MaxRequestLineBytes : limits_.MaxHeaderLineBytes) + 2;
    const int tooLong = requestLine ? 414 : 431;
    const size_t nl = in_.find('\n', scanned_);
    // An unfinished line is measured by what has arrived so far, so a line that never ends is
    // refused at the limit instead of filling memory.
    const size_t lineEnd = nl == std::string::npos ? in_.size() : nl + 1;
    if (lineEnd - lineStart_ > lineLimit) return Fail(tooLong);
    if (lineEnd > limits_.MaxHeaderBytes + 2) return Fail(tooLong);
    if (nl == std::string::npos) {
      // The next call searches the new bytes alone and does not go over a slowly growing line
      // again.
      scanned_ = in_.size();
      return TState::NeedMore;
    }
    const std::string_view line =
        WithoutLineEnd(std::string_view(in_).substr(lineStart_, lineEnd - lineStart_));
    // A request line without a version (HTTP/0.9) or otherwise broken is refused at once
    // rather than waited on for headers that will not come.
    if (requestLine && !SplitRequestLine(line, nullptr)) return Fail(400);
    if (!requestLine && line.empty()) {
      // The head is copied out before the erase, because views into in_ would dangle. What stays
      // in the buffer is the body and whatever follows it.
      const std::string head = in_.substr(0, lineEnd);
      in_.erase(0, lineEnd);
      scanned_ = lineStart_ = 0;
      return ParseHead(head, request);
    }
    // The empty line that ends the head has returned above and is not counted: 64 headers pass by
    // default, the 65th fails.
    if (!requestLine && ++headerLines_ > limits_.MaxHeaderCount) return Fail(431);
    lineStart_ = scanned_ = lineEnd;
  }
}

TRequestReader::TState TRequestReader::ParseHead(std::string_view head, THttpRequest& request) {
  request = THttpRequest{};
  size_t nl = head.find('\n');
  std::string_view parts[3];
  if (!SplitRequestLine(WithoutLineEnd(head.substr(0, nl)), parts)) return Fail(400);
  request.Method.assign(parts[0]);
  request.Target.assign(parts[1]);
  request.Version.assign(parts[2]);
  // The query is cut off before decoding, so an escaped "%3F" becomes a "?" inside the path and
  // does not end it.
  request.Path = DecodeUrlPath(parts[1].substr(0, parts[1].find('?')));

  head.remove_prefix(nl + 1);
  while (!head.empty()) {
    nl = head.find('\n');
    // CR LF or, as HTTP/1.1 allows a recipient to take, a bare LF.
    const std::string_view line = WithoutLineEnd(head.substr(0, nl));
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    request.Headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(Trim(line.substr(colon + 1))));
  }

  const bool http10 = request.Version == "HTTP/1.0";
  bool keepAlive = false;
  bool host = false;
  bool chunked = false;
  bool hasLength = false;
  uint64_t length = 0;
  for (const auto& [key, value] : request.Headers) {
    if (SameTextAZ(key, "Host")) host = true;
    // KeepAlive starts out true and is only ever cleared here, so "close" wins over "keep-alive"
    // whatever their order.
    if (SameTextAZ(key, "Connection") && ListHas(value, "close")) request.KeepAlive = false;
    if (SameTextAZ(key, "Connection") && ListHas(value, "keep-alive")) keepAlive = true;
    if (SameTextAZ(key, "Expect") && SameTextAZ(value, "100-continue"))
      request.ExpectContinue = true;
    if (SameTextAZ(key, "Transfer-Encoding")) {
      // Only a chunked body can be told apart from the next request.
      if (!SameTextAZ(LastOfList(value), "chunked")) return Fail(400);
      chunked = true;
    }
    if (SameTextAZ(key, "Content-Length")) {
      // Eighteen digits stay below 10^18 and fit in 64 bits, so the sum below cannot overflow.
      // Leading zeros count towards the eighteen.
      if (value.empty() || value.size() > 18) return Fail(value.empty() ? 400 : 413);
      uint64_t v = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return Fail(400);
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      // A repeated length is accepted if it is the same number; two different ones would leave the
      // end of the body undecided.
      if (hasLength && v != length) return Fail(400);
      hasLength = true;
      length = v;
    }
  }
  // HTTP/1.1 requires the host; HTTP/1.0 ends the connection unless asked otherwise.
  if (!http10 && !host) return Fail(400);
  if (http10 && !keepAlive) request.KeepAlive = false;
  // Both framings at once: skip by the chunks, and trust nothing after this request.
  if (chunked && hasLength) request.KeepAlive = false;
  // A chunked body has no total yet; SkipBody checks it as the chunk sizes come in.
  if (!chunked && length > limits_.MaxBodyBytes) return Fail(413);
  continue_ = request.ExpectContinue;
  if (chunked) {
    phase_ = TPhase::ChunkSize;
  } else {
    phase_ = TPhase::Body;
    // With no body this is 0, and SkipBody then finishes at once without needing another byte.
    bodyLeft_ = length;
  }
  return TState::Ready;
}

// False with tooLong unset means the line is still arriving and nothing was consumed. The limit is
// checked with and without an LF present, and a CR counts towards it.
bool TRequestReader::TakeBodyLine(std::string& line, size_t maxBytes, bool& tooLong) {
  tooLong = false;
  const size_t nl = in_.find('\n');
  if (nl == std::string::npos) {
    tooLong = in_.size() > maxBytes;
    return false;
  }
  if (nl > maxBytes) {
    tooLong = true;
    return false;
  }
  line.assign(in_, 0, nl);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  in_.erase(0, nl + 1);
  return true;
}

// Runs through the phases until the body ends or bytes run out. A chunked body goes from size to
// data to the data's line end and back to size, until a chunk of size 0 leads to the trailer.
// phase_ and bodyLeft_ hold the place, so a later call resumes in mid-chunk.
bool TRequestReader::SkipBody(TState& failure) {
  std::string line;
  bool tooLong = false;
  for (;;) {
    switch (phase_) {
      case TPhase::Head:
        return true;
      case TPhase::Body:
      case TPhase::ChunkData: {
        // The smaller value is taken in 64 bits first; it cannot exceed the buffer's size, so the
        // cast loses nothing.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(bodyLeft_, in_.size()));
        in_.erase(0, take);
        bodyLeft_ -= take;
        if (bodyLeft_ > 0) return false;
        if (phase_ == TPhase::Body) return true;
        phase_ = TPhase::ChunkDataEnd;
        break;
      }
      case TPhase::ChunkDataEnd: {
        // CR LF, or a bare LF.
        const size_t end = in_.compare(0, 1, "\n") == 0 ? 1 : 2;
        // An empty buffer or a single CR ends up here with end 2 and waits, as one byte cannot
        // settle it yet.
        if (in_.size() < end) return false;
        if (end == 2 && in_.compare(0, 2, "\r\n") != 0) {
          failure = Fail(400);
          return false;
        }
        in_.erase(0, end);
        phase_ = TPhase::ChunkSize;
        break;
      }
      case TPhase::ChunkSize: {
        if (!TakeBodyLine(line, 1024, tooLong)) {
          if (tooLong) failure = Fail(400);
          return false;
        }
        // Anything after ";" is a chunk extension and is ignored.
        const std::string_view digits = Trim(std::string_view(line).substr(0, line.find(';')));
        // Fifteen hex digits stay below 2^60, so the shifts by 16 cannot overflow.
        if (digits.empty() || digits.size() > 15) {
          failure = Fail(digits.empty() ? 400 : 413);
          return false;
        }
        uint64_t size = 0;
        for (char c : digits) {
          const int d = HexDigitValue(c);
          if (d < 0) {
            failure = Fail(400);
            return false;
          }
          size = size * 16 + static_cast<uint64_t>(d);
        }
        // The sum runs over all chunks of the request and is checked before the data is skipped.
        // With the default 65536, two chunks of 8000 hex (32768 each) just pass, and one more byte
        // fails.
        bodyTotal_ += size;
        if (bodyTotal_ > limits_.MaxBodyBytes) {
          failure = Fail(413);
          return false;
        }
        bodyLeft_ = size;
        phase_ = size == 0 ? TPhase::Trailer : TPhase::ChunkData;
        break;
      }
      case TPhase::Trailer:
        if (!TakeBodyLine(line, limits_.MaxHeaderLineBytes, tooLong)) {
          if (tooLong) failure = Fail(431);
          return false;
        }
        if (line.empty()) return true;
        // Goes on from the count of the head's lines: after 60 headers, a limit of 64 leaves room
        // for four trailer lines.
        if (++headerLines_ > limits_.MaxHeaderCount) {
          failure = Fail(431);
          return false;
        }
        break;
    }
  }
}
