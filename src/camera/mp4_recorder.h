#pragma once
// The recording pieces of the RTSP backend, kept apart so they can be driven with synthetic
// packets: the fragmented-MP4 remuxer and the thread that feeds it from a bounded queue.
//
// The live view hands packets to a TRecordWriter under its own lock; only the writer's
// thread touches the disk, so a stalled or full disk never holds up captures, the start or
// end of a recording, or shutdown.

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct TAvPacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using TAvPacket = std::unique_ptr<AVPacket, TAvPacketFree>;

struct TAvParFree {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using TAvCodecPar = std::unique_ptr<AVCodecParameters, TAvParFree>;

// A new reference to src's data; empty when FFmpeg is out of memory.
TAvPacket RefPacket(const AVPacket* src);
// A copy of src; empty when FFmpeg is out of memory.
TAvCodecPar CopyPar(const AVCodecParameters* src);

// Name of the n-th continuation file (n >= 1) of a recording at path:
// "/a/(000)_X.mp4" -> "/a/(000)_X_001.mp4"; a name without extension gets the suffix at its end.
std::string RecordingPartPath(const std::string& path, int n);

// Where a recording's packets go. One thread at a time.
class TRecordSink {
 public:
  virtual ~TRecordSink() = default;
  // Appends a packet that arrived at arrivalUs (steady clock); false once writing failed.
  virtual bool Write(const AVPacket* pkt, int64_t arrivalUs) = 0;
  // The camera's stream dropped; the next connection's first key frame continues.
  virtual void StreamLost() = 0;
  // The stream is back with these parameters (audio: nullptr without an audio stream).
  virtual void StreamBack(const AVCodecParameters* par, AVRational timeBase,
                          const AVCodecParameters* audio) = 0;
  // Packets were left out (the disk did not keep up): continue at the next key frame.
  virtual void Gap() = 0;
  // Ends the recording properly; false when any write failed.
  virtual bool Close() = 0;
  // A write failed: the file was ended, nothing more is written.
  virtual bool Failed() const = 0;
  // Files begun and complete fragments on disk so far.
  virtual uint32_t Files() const = 0;
  virtual uint64_t Fragments() const = 0;
};

// Remuxes one video stream (never re-encoded) into fragmented MP4, one fragment per key
// frame, each flushed at once so a killed process or a vanished camera leaves a playable
// file. A file appears only with its first complete fragment: a recording that never got a
// key frame leaves none. A failed write ends the file at its last complete fragment.
// Camera time stamps that jump back, or forward well beyond the time that passed, are
// re-based on the arrival times, so the file's duration follows the wall clock; jumps are
// judged by the decode times, as the presentation times step back at every B-frame. A file
// starts at its first key frame's presentation time (an edit list covers the decode times
// before it), and pictures shown before a key frame the file begins or resumes with are left
// out: they are made from pictures it does not hold.
//
// Audio (packets of stream index 1) goes beside the pictures: AAC as it comes, G.711 encoded
// to AAC. Its times are on the video's time line (the camera's RTP clocks mapped onto each
// other by the client), so every re-basing of the video moves the audio alike. Audio before
// the key frame a run begins with, going back, or far from the pictures is left out; a
// reconnection whose audio has another format records pictures only until the next file.
class TG711ToAac;

class TMp4Recorder : public TRecordSink {
 public:
  // splitBytes > 0: at the first key frame past that size the recording continues in
  // RecordingPartPath(path, 1), (path, 2)...
  // audio: the camera's audio stream (AAC, or G.711 A-law/µ-law), time base 1/sample rate;
  // nullptr for pictures only.
  TMp4Recorder(std::string path, uint64_t splitBytes, const AVCodecParameters* par,
               AVRational timeBase, const AVCodecParameters* audio = nullptr);
  ~TMp4Recorder() override;

  bool Write(const AVPacket* pkt, int64_t arrivalUs) override;
  void StreamLost() override;
  void StreamBack(const AVCodecParameters* par, AVRational timeBase,
                  const AVCodecParameters* audio) override;
  void Gap() override;
  bool Close() override;
  uint32_t Files() const override { return files_; }
  uint64_t Fragments() const override { return fragments_; }
  bool Failed() const override { return failed_; }

  // A camera clock running ahead of the arrival times by more than this has jumped.
  static constexpr int64_t kJumpToleranceUs = 3'000'000;
  // Packets held before the first file exists; past this the file begins without waiting
  // for the second key frame (a camera with very long key-frame groups).
  static constexpr size_t kMaxPendingPackets = 300;

 private:
  struct TOutputFree {
    void operator()(AVFormatContext* c) const;
  };
  static int CollectBytes(void* opaque, uint8_t* data, int size);

  bool WriteAudio(const AVPacket* pkt);
  // Takes the camera's audio format for the next file; false: that file has no audio.
  bool SetAudio(const AVCodecParameters* audio);
  void Rebase(int64_t dts, int64_t offset);
  bool OpenFile();
  bool Commit();
  bool WriteOut(AVPacket* pkt);
  bool FlushFragment();
  bool WriteToDisk();
  bool FinishFile();
  void Fail();

  std::string path_;
  uint64_t splitBytes_;
  TAvCodecPar par_;
  AVRational inTb_;
  // The muxer writes into bytes_; a complete fragment goes to the file in one write, so a
  // process killed while the disk is frozen or busy leaves no part of a fragment behind.
  std::unique_ptr<AVFormatContext, TOutputFree> out_;
  std::vector<uint8_t> bytes_;
  int fd_ = -1;                   // the file, created with its first fragment
  std::string filePath_;          // the file out_ writes
  int64_t goodSize_ = 0;          // bytes of the file up to its last complete fragment
  uint64_t fileFragments_ = 0;    // complete fragments in the current file
  size_t fragmentPackets_ = 0;    // packets in the fragment being built
  std::vector<TAvPacket> pending_;  // time-stamped packets waiting for the file
  uint32_t files_ = 0;
  uint64_t fragments_ = 0;
  bool started_ = false;  // a key frame has been taken for the current file
  bool restart_ = false;  // new connection: wait for a key frame, continue the time line
  bool gap_ = false;      // packets left out: wait for a key frame
  bool annexB_ = false;  // H.264/H.265 in start-code form: the muxer converts each packet
  bool leading_ = false;  // the last key frame began a run: drop pictures shown before it
  int64_t keyPts_ = 0;    // the last key frame's presentation time (camera's)
  bool failed_ = false;
  bool closed_ = false;
  bool haveLast_ = false;
  bool haveIn_ = false;
  int64_t lastInDts_ = 0;
  int64_t lastArrivalUs_ = 0;
  int64_t base_ = 0;
  int64_t offset_ = 0;
  int64_t lastDts_ = 0;
  int64_t frameDuration_ = 0;  // measured; 1/25 s until then
  int64_t runStartPts_ = 0;    // output pts of the key frame the current run began with

  TAvCodecPar audioIn_;   // the camera's audio format
  TAvCodecPar audioOut_;  // what the file holds: AAC; empty for a file without audio
  AVRational audioTb_{1, 8000};
  std::unique_ptr<TG711ToAac> transcoder_;
  bool audioAccepted_ = false;  // the connection's audio is the file's
  bool haveLastAudio_ = false;
  int64_t lastAudioDts_ = 0;
};

// What became of a recording (NET_DVR_GetSaveRealDataState's values).
enum class TRecordWriterState { Waiting, Writing, Failed };

// Owns a sink and feeds it from a bounded queue on a thread of its own. Push never waits for
// the disk; Finish waits a bounded time. A writer whose thread is still busy when its owner
// lets go of it finishes on its own (the thread holds the writer), so nothing waits for a
// frozen disk and nothing is freed under the thread. The threads themselves belong to the
// layer: each is joined once it has ended, by the next Start or by JoinThreads.
class TRecordWriter : public std::enable_shared_from_this<TRecordWriter> {
 public:
  struct TLimits {
    size_t maxBytes = 32u << 20;  // queued packet bytes; more are dropped
    size_t maxItems = 8192;
    int64_t stallUs = 5'000'000;  // a queued packet older than this: the disk has stalled
  };
  enum class TFinish { Ok, Failed, TimedOut };

  static std::shared_ptr<TRecordWriter> Start(std::unique_ptr<TRecordSink> sink, TLimits limits);
  TRecordWriter(std::unique_ptr<TRecordSink> sink, TLimits limits);
  ~TRecordWriter();

  // Queues a packet that arrived at arrivalUs (also the time it is queued). A full queue
  // drops it and the sink is told of the gap before the next packet.
  void Push(const AVPacket* pkt, int64_t arrivalUs);
  void PushStreamLost();
  void PushStreamBack(const AVCodecParameters* par, AVRational timeBase,
                      const AVCodecParameters* audio);
  // Asks the thread to write what is queued and close the file, and returns at once. Many
  // recordings end together this way: a Finish afterwards waits no longer than timeoutMs
  // from this call, so the waits for their disks overlap instead of adding up.
  void RequestFinish(int timeoutMs);
  // Ends the recording: the thread writes what is queued and closes the file. TimedOut
  // when it has not done so within timeoutMs (or by an earlier RequestFinish's bound); it
  // then finishes on its own.
  TFinish Finish(int timeoutMs);
  // Waits up to timeoutMs until everything queued so far is written; false if not.
  bool Drain(int timeoutMs);
  // The thread has ended.
  bool Done() const;
  // Failed also when the oldest queued packet waits longer than stallUs at nowUs.
  TRecordWriterState State(int64_t nowUs) const;
  uint32_t Files() const { return files_; }
  // Complete fragments on disk so far: pictures that reached the file.
  uint64_t Fragments() const { return fragments_; }
  uint64_t Dropped() const { return dropped_; }

  // Joins the threads of every writer, waiting up to timeoutMs for those still at work;
  // false when one is busy after that (a frozen disk): it ends on its own, and the process
  // may leave without it.
  static bool JoinThreads(int timeoutMs);

 private:
  using TClock = std::chrono::steady_clock;
  enum class TKind { Packet, Lost, Back, Gap };
  struct TItem {
    TKind kind = TKind::Packet;
    TAvPacket pkt;
    TAvCodecPar par;
    TAvCodecPar audio;
    AVRational timeBase{1, 90000};
    int64_t atUs = 0;
  };

  void Enqueue(TItem item, size_t bytes);
  // Under lock_: asks the thread to end; the bound of the wait for it.
  TClock::time_point AskToFinish(int timeoutMs);
  void Run();

  static constexpr int64_t kBatchUs = 500'000;
  static constexpr size_t kBatchItems = 32;

  std::unique_ptr<TRecordSink> sink_;  // writer thread only
  const TLimits limits_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  // Guarded by lock_:
  std::deque<TItem> queue_;
  size_t bytes_ = 0;
  bool dropping_ = false;
  bool busy_ = false;  // the thread works on an item taken from the queue
  bool due_ = false;   // the queue should be written now (see Enqueue)
  bool finishing_ = false;
  TClock::time_point finishBy_ = TClock::time_point::max();  // the earliest bound asked for
  bool done_ = false;
  bool ok_ = true;
  std::atomic<bool> failed_{false};
  std::atomic<uint32_t> files_{0};
  std::atomic<uint64_t> fragments_{0};
  std::atomic<uint64_t> dropped_{0};
};
