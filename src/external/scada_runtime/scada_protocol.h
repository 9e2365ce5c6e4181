#pragma once
// The runtime simulator's protocol, shared by scada-sim and the socket client.
//
// Transport: a Unix stream socket (path: ScadaSocketPath in scada_backend.h).
// Requests and answers are lines of UTF-8 text ending in "\n" (a "\r" before it is dropped).
// A request line is at most kMaxRequestLine bytes with its newline. Fields are separated by
// blanks or tabs; tag names never contain either. Numbers are decimal with "." as separator;
// values are finite doubles written in the shortest form that reads back exactly.
//
//   request:  ID VERB [ARG...]           ID: 1 to 20 digits chosen by the client
//   answer:   ID OK [RESULT...]          answers come in request order, ID echoed
//             ID ERR CODE TEXT           CODE: a negative QEB_ERR_* number; TEXT: English
//   event:    * CLOSE WPARAM             to every client that said HELLO, at any time
//
//   HELLO PID                            -> OK CONNECTION   program registers for CLOSE
//   INFO NAME                            -> OK TAGID INDEX VALUE MIN MAX WORKLOW WORKHIGH NAME
//   GET INDEX                            -> OK VALUE
//   WRITE TAGID VALUE [TAGID VALUE]...   -> OK              all applied, or none
//   SET NAME VALUE                       -> OK              the operator's set, by name
//   LIST                                 -> OK COUNT NAME VALUE [NAME VALUE]...
//   CLOSE WPARAM                         -> OK COUNT        CLOSE sent to COUNT programs
//   PING                                 -> OK
//
// NAME matches without letter case (Latin and Cyrillic); INFO returns the tag's own
// spelling. A request that cannot be read gets "ID ERR -5 ..." ("0" when even the ID is
// unreadable); a line longer than the limit gets "0 ERR -5 ..." and the connection is closed.
// A client that does not read its answers is disconnected once kMaxClientBacklog bytes wait.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "external/scada_runtime/qeb_runtime.h"

constexpr size_t kMaxRequestLine = 4096;
constexpr size_t kMaxAnswerLine = 64u << 20;
constexpr size_t kMaxClientBacklog = 64u << 20;
constexpr size_t kMaxTagNameBytes = 255;  // fits TTagInfoRecord::Name with its NUL

// The key a tag name is compared by: Latin and Cyrillic letters upper-cased.
std::string ScadaFoldName(std::string_view utf8);
// Fields separated by blanks or tabs.
std::vector<std::string_view> SplitFields(std::string_view line);
std::string FormatScadaValue(double value);
// Whole field, finite, "." separator. Nothing else is accepted.
bool ParseScadaValue(std::string_view field, double& value);
bool ParseScadaInt(std::string_view field, int64_t& value);

// One line the runtime sent (without its newline; a "\r" before it is dropped).
struct TScadaLine {
  enum TKind { Unreadable, Answer, CloseEvent } Kind = Unreadable;
  uint64_t ID = 0;           // Answer: the request it answers
  std::string_view Rest;     // Answer: everything after the ID ("OK ..." or "ERR ...")
  uint64_t WParam = 0;       // CloseEvent
};
TScadaLine ParseScadaLine(std::string_view line);
// The result an answer stands for: QEB_OK for "OK ...", the code of "ERR CODE ..." (a
// negative number), QEB_ERR_PROTOCOL for anything else.
int ScadaAnswerResult(std::string_view answer);
// The answers' fields, answer being the Rest of an "OK" line. QEB_OK, or QEB_ERR_PROTOCOL
// with the output untouched.
int ParseHelloAnswer(std::string_view answer, int32_t& connection);
// Fills TagID, Name (NUL-terminated, at most kMaxTagNameBytes), Value, the limits, the
// working range and GlobalIndex (0 .. INT32_MAX).
int ParseInfoAnswer(std::string_view answer, TTagInfoRecord& record);
int ParseValueAnswer(std::string_view answer, double& value);
int ParseListAnswer(std::string_view answer, std::vector<std::string>& names);
