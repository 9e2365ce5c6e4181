#pragma once
// Opening a camera's RTSP stream with FFmpeg, for the login (rtsp_backend.cpp) and the live
// view (rtsp_live_view.h). Internal to the camera layer.
//
// Threads: any; a session (TOpened) is used by one thread at a time and handed over whole.
// Every blocking FFmpeg call polls a TInterrupt, so it returns by its deadline, or at once
// when the view or the camera is stopped. Failure is a DVR_ERR_ number, never an exception;
// the URL holds the credentials and is never put into a text (see stream_address.h).

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "external/camera_sdk/hcnetsdk.h"

// Once per process: FFmpeg's allocation limit, its log callback (ffmpeg_log.h) and network.
void InitFfmpegOnce();

// FFmpeg's blocking calls poll this: they give up at the deadline, when `stop` (the view's
// flag) is set, or when `camera` (the caller's TCameraStopScope) is stopped. Arm from the
// thread that makes the call; Callback runs on that same thread inside FFmpeg.
struct TInterrupt {
  const std::atomic<bool>* stop = nullptr;
  std::stop_token camera;
  std::atomic<int64_t> deadlineNs{0};  // steady clock

  void Arm(int ms);
  bool Stopped() const;
  static int Callback(void* opaque);
};

struct TInputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using TInput = std::unique_ptr<AVFormatContext, TInputCloser>;

// An open session: its input, the video stream's index, or the error that kept it closed.
struct TOpened {
  TInput input;
  int videoIndex = -1;
  uint32_t error = DVR_ERR_NONE;
  // The interrupt the session was opened with, when it owns one: FFmpeg's inner contexts
  // keep a copy of its address, so it lives as long as the session, whoever takes it.
  std::shared_ptr<TInterrupt> ownInterrupt;
};

// Opens the stream: RTSP DESCRIBE and SETUP, then PLAY unless paused (ResumeStream starts a
// paused one). withProbe also learns the picture format; a stream without a picture size
// fails (a recording could not begin). Only the first video stream is set up. The
// interrupt must outlive the session (see TOpened::ownInterrupt).
TOpened OpenStream(const std::string& url, TInterrupt& intr, int timeoutMs, bool withProbe,
                   bool paused = false);

// Starts a session that OpenStream opened paused with an interrupt of its own, which from
// now on also watches `stop` and `camera`, and learns its picture format. false: the
// session is no use (expired, closed by the camera) and has been closed; open a new one.
bool ResumeStream(TOpened& opened, const std::atomic<bool>* stop, const std::stop_token& camera,
                  int timeoutMs);

// Error number for an FFmpeg error code of opening or reading a stream.
uint32_t DvrErrorFromAv(int averror);
