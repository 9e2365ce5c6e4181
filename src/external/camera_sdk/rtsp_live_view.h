#pragma once
// One live view of the RTSP backend: a reader thread that reads the camera's stream a
// picture at a time (rtsp_client.h), keeps the packets since the last key frame,
// hands them to the recording's writer thread when one runs (mp4_recorder.h), and decodes
// only while its frame sink is shown or a capture waits (a view kept for pictures, of the
// camera's second stream, keeps its decoder in step and decodes at each capture what came
// since the last). It opens once the camera plays, not at the first key frame, which may be
// 20 s away: the pictures before it are dropped, and a recording asked for before it begins
// with it. The camera's audio goes to the
// recording alone. A dropped stream is reported
// (0x8003), reopened with growing pauses and reported again when back (0x8005); a recording
// goes on in the same file. A camera that took RTP over UDP in auto mode is reopened over
// UDP at once. Internal to the camera layer.
//
// Threads: the backend's callers (any thread) call the public methods; the reader thread
// runs Run. Owner: the backend's handle table, through a shared_ptr, so a call in progress
// keeps its view alive after StopRealPlay removed it. Stop joins the reader and ends the
// recording; a disk that does not take the last file in time keeps it on the writer's own
// thread. Failure is a DVR_ERR_ number in `error`.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "camera/mp4_recorder.h"
#include "camera/rtsp_session.h"
#include "external/camera_sdk/camera_backend.h"
#include "external/camera_sdk/rtsp_backend.h"

class TRtspLiveView {
 public:
  // camera: the caller's camera stop token; stopping it ends reads and reconnect pauses.
  TRtspLiveView(int32_t handle, int32_t userId, uint32_t playWindow, std::string url,
                const TRtspTimings& timings, TCameraEventReport report, std::stop_token camera);
  ~TRtspLiveView();  // Stop
  TRtspLiveView(const TRtspLiveView&) = delete;
  TRtspLiveView& operator=(const TRtspLiveView&) = delete;

  int32_t UserId() const { return userId_; }

  // Opens the stream on the caller's thread, so a failure is the call's result, then starts
  // the reader. spare: the login's paused session, if it still had one; used when it starts.
  bool Start(TOpened spare, uint32_t& error);
  // Joins the reader, fails waiting captures, ends the recording. Once; later calls return
  // at once.
  void Stop();
  // Keeps the decoder in step with every picture from now on, not only while shown or asked
  // for (a view kept for pictures): once it has decoded a picture, a capture decodes only
  // the pictures received since the last one, together, which costs far less than one at a
  // time as they come.
  void DecodeAll() { decodeAll_ = true; }
  // Waits for the next decoded picture and writes it as a BMP file (on the caller's thread).
  bool Capture(const std::string& path, uint32_t& error);
  // Touches no file: the writer's thread creates it with its first complete fragment.
  bool StartRecording(const std::string& path, uint64_t splitBytes, uint32_t& error);
  bool StopRecording(uint32_t& error);
  // Asks the running recording to close its file and returns at once; Stop or StopRecording
  // then waits only for what is left of the bound.
  void CloseRecording();
  // DVR_SAVE_... of the running recording.
  uint32_t RecordState() const;
  TRtspViewStats Stats() const;
  // What the stream is doing, for the states shown to operators.
  TNetDvrStreamState StreamState() const;

 private:
  // A capture waiting for the reader's next picture. Its fields are guarded by the view's
  // lock_; the reader hands over the picture as a bitmap in memory and the caller writes
  // the file, so the reader thread never waits for a disk.
  struct TCaptureRequest {
    bool taken = false;  // the reader is encoding it
    bool done = false;
    std::shared_ptr<const std::vector<uint8_t>> bmp;  // empty: no picture
  };
  struct TWaitingRecording {
    std::string path;
    uint64_t splitBytes = 0;
  };
  struct TTimedPacket {
    TAvPacket pkt;
    int64_t arrivalUs = 0;
  };
  struct TCodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
  };
  struct TFrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
  };
  struct TSwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
  };

  // reopened: after a lost stream (the recording goes on with its first picture).
  void AdoptInput(TOpened opened, bool reopened);
  void TakeStreamFormat();
  void BeginRecording(const std::string& path, uint64_t splitBytes);
  void Run();
  void HandlePacket(const AVPacket* pkt, int64_t arrivalUs);
  void HandleAudio(const AVPacket* pkt, int64_t arrivalUs);
  void DecodeCurrent(const AVPacket* pkt);
  bool OpenDecoder();
  void Publish();
  // Reopens the stream with growing pauses. false: stopped, or the camera refused the
  // credentials (the view gives up: only a new login can bring it back).
  bool Reconnect(std::string reason);
  int EndWaitMs(const TRecordWriter& writer) const;
  void Report(uint32_t code);

  // Pictures and audio frames (up to 50 a second) of a key-frame interval of 20 s and more.
  static constexpr size_t kMaxGopPackets = 4000;

  const int32_t handle_;
  const int32_t userId_;
  const uint32_t playWindow_;
  const std::string url_;  // secret: holds the credentials
  const TRtspTimings timings_;
  const TCameraEventReport report_;

  // Set once, under lock_ (so a wait on wake_ cannot miss it); read anywhere.
  std::atomic<bool> stop_{false};
  std::atomic<bool> decodeAll_{false};
  // Watches stop_ and the camera's token. Armed by the thread whose call it limits: the
  // reader, or Start's caller before the reader runs.
  TInterrupt intr_;
  std::thread reader_;  // started by Start, joined by Stop

  mutable std::mutex lock_;
  // With lock_: a capture's answer, a stop, a stopped camera.
  std::condition_variable wake_;
  // A stopped camera also ends a reconnect pause at once. Declared after lock_ and wake_:
  // it may run in the constructor.
  std::stop_callback<std::function<void()>> cameraStopped_;

  // Guarded by lock_. par_ and timeBase_ are written by the reader thread alone (or by
  // Start before it runs), so the reader also reads them without the lock.
  TAvCodecPar par_;  // of the last first key frame of a connection; empty before the first
  bool firstPicture_ = false;  // the connection's first picture (a key frame) is still to come
  bool reopened_ = false;      // that connection follows a lost one
  // Asked for before the stream's first key frame; begins with it.
  std::optional<TWaitingRecording> waitingRecording_;
  AVRational timeBase_{1, 90000};
  TAvCodecPar audioPar_;          // empty without audio
  std::deque<TTimedPacket> gop_;  // from the last key frame, for a decoder or a recording
  std::shared_ptr<TRecordWriter> writer_;
  std::shared_ptr<TRecordWriter> abandoned_;  // ended, but its file still waits for the disk
  std::vector<std::shared_ptr<TCaptureRequest>> captures_;
  bool connected_ = false;
  bool gaveUp_ = false;
  uint32_t lostError_ = DVR_ERR_NONE;
  std::string lostReason_;
  // Of the next opening: the layer's setting, then UDP for good once a camera in auto mode
  // turned out to refuse TCP, so reconnects go straight to it.
  TRtspTransportSettings transport_;
  TRtspTransport usedTransport_ = TRtspTransport::Auto;  // Auto: no stream yet
  uint32_t failedReopens_ = 0;
  int64_t lastKeyUs_ = 0;
  int64_t keyIntervalUs_ = 0;
  uint64_t packets_ = 0;
  uint64_t framesDecoded_ = 0;
  uint32_t reconnects_ = 0;
  uint32_t recordFiles_ = 0;

  // Reader thread only (and Start before it runs, Stop after it joined); no lock, though
  // AdoptInput and OpenDecoder happen to write some of them while holding lock_.
  std::unique_ptr<TRtspClient> client_;
  std::unique_ptr<AVCodecContext, TCodecFree> decoder_;
  std::unique_ptr<AVFrame, TFrameFree> frame_;     // newest decoded picture
  std::unique_ptr<AVFrame, TFrameFree> received_;  // target of avcodec_receive_frame
  std::unique_ptr<SwsContext, TSwsFree> sws_;
  std::vector<uint8_t> bgr_;
  bool inSync_ = false;  // the decoder has every packet since the last key frame
  // DecodeAll: pictures received since the decoder's last one, decoded with the next capture.
  std::vector<TAvPacket> lag_;
};
