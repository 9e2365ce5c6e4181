#pragma once
// A span of a camera's archive as one MP4: the recordings that overlap it, cut at key
// frames and joined by remuxing (never re-encoded), written as fragmented MP4 a piece at a
// time so the answer streams while it is made.
//
// The export's time line is the wall clock: a picture lies as far from the export's first
// picture as it was recorded after it, so a gap between two recordings stays a gap (the
// player holds the last picture) and a position in the player still tells the time of day.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/http_server.h"
#include "web/web_archive.h"

// The longest span one export may cover.
inline constexpr int64_t kMaxExportMs = 3600 * 1000;

// Which pictures of one file belong to an export of [fromMs, toMs) of the file's own time:
// whole groups of pictures, from the key frame at or before fromMs to the last picture
// before the first key frame at or after toMs. So the export begins a little early and ends
// a little late rather than with pictures that cannot be decoded. Pictures before the file's
// first key frame are left out.
template <typename T>
class TKeyFrameCut {
 public:
  TKeyFrameCut(int64_t fromMs, int64_t toMs) : FFrom(fromMs), FTo(toMs) {}

  // Takes the next picture in decode order, timeMs its presentation time; appends to out
  // those that now are known to belong, in order. false: the cut is over; nothing further
  // of this file belongs.
  bool Take(T item, int64_t timeMs, bool key, std::vector<T>& out) {
    if (FDone) return false;
    if (key && timeMs >= FTo) {
      Finish(out);
      return false;
    }
    if (FPassing) {
      out.push_back(std::move(item));
      return true;
    }
    if (key && timeMs > FFrom && !FHeld.empty()) {
      // The group held is the one at or before the start: it and everything after belong.
      Release(out);
      FPassing = true;
      out.push_back(std::move(item));
      return true;
    }
    if (key) {
      // A later key frame at or before the start: the group before it is not needed.
      FHeld.clear();
      FPassing = timeMs >= FFrom;
      if (FPassing) {
        out.push_back(std::move(item));
        return true;
      }
    } else if (FHeld.empty()) {
      return true;  // not decodable without its key frame
    }
    FHeld.push_back(std::move(item));
    return true;
  }
  // The file has ended: what is held belongs too (the file ends after the start).
  void Finish(std::vector<T>& out) {
    if (!FDone) Release(out);
    FDone = true;
  }

 private:
  void Release(std::vector<T>& out) {
    for (T& held : FHeld) out.push_back(std::move(held));
    FHeld.clear();
  }

  const int64_t FFrom, FTo;
  std::vector<T> FHeld;  // the group of pictures at or before the start, so far
  bool FPassing = false;
  bool FDone = false;
};

// One file's share of an export.
struct TExportPiece {
  std::string FileName;
  int64_t FileStartMs = 0;  // the wall time of the file's first picture
  int64_t FromMs = 0;       // the part wanted, in the file's own time
  int64_t ToMs = 0;
};

// The pieces of an export of [fromMs, toMs) from the recordings that overlap it (as
// RecordingSpans gives them, oldest first). Only the last piece ends inside its file; every
// other one runs to its file's end, so a file still growing is taken as far as it is written.
std::vector<TExportPiece> PlanExport(const std::vector<TWebSpan>& spans, int64_t fromMs,
                                     int64_t toMs);

// An export being made; called as the producer of a streamed reply.
class TSpanExport {
 public:
  // Opens the pieces' files in folder and prepares the MP4. null when it cannot be made:
  // status and error (for the user) say why: 404 when none of the files can be read, 400
  // when they cannot be joined (another codec or picture size), 500 otherwise.
  static std::shared_ptr<TSpanExport> Open(const std::string& folder,
                                           const std::vector<TExportPiece>& pieces, int& status,
                                           std::string& error);
  ~TSpanExport();
  TSpanExport(const TSpanExport&) = delete;
  TSpanExport& operator=(const TSpanExport&) = delete;

  // Appends the next bytes of the MP4 (a fragment at a time).
  THttpStep Next(std::string& chunk);

 private:
  struct TState;
  explicit TSpanExport(std::unique_ptr<TState> state);
  std::unique_ptr<TState> FState;
};

// The name an export is offered under: camera, start and end (local time), with only
// letters, digits, "-" and "_" (others become "_"), so it is a safe file name anywhere.
std::string ExportFileName(const std::string& camera, int64_t fromMs, int64_t toMs);
