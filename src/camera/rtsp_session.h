#pragma once
// Opening a camera's RTSP stream (rtsp_client.h), for the login (rtsp_backend.cpp) and the
// live view (rtsp_live_view.h), and the FFmpeg set-up of the process. Internal to the camera
// layer.
//
// Threads: any; a session (TOpened) is used by one thread at a time and handed over whole.
// Every wait polls a TInterrupt, so it returns by its deadline, or soon after the view or
// the camera is stopped. Failure is a TStreamError with a short text of its cause, never
// an exception; the URL holds the credentials and is never put into a text (see stream_address.h).

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "camera/rtsp_client.h"

// Once per process: FFmpeg's allocation limit, its log callback (ffmpeg_log.h) and network.
void InitFfmpegOnce();

// An open session: our RTSP client, or the error that kept it closed and its text
// (TRtspClient::Failure).
struct TOpened {
  std::unique_ptr<TRtspClient> client;
  TStreamError error = TStreamError::None;
  std::string reason;  // why it stayed closed, for operators; never a credential
};

// Opens the stream: RTSP DESCRIBE and SETUP of the first video stream, then, unless paused,
// PLAY up to the first key frame, which gives the picture size; a stream without one fails
// (a recording could not begin). ResumeStream starts a paused one. timeoutMs bounds the
// connection and each answer; the first key frame may take up to keyFrameWaitMs, and with 0
// the session is handed over once PLAY is answered (TRtspClient::Play).
// transport: TCP, UDP, or TCP first, as the camera's settings say.
TOpened OpenStream(const std::string& url, TInterrupt& intr, int timeoutMs, bool paused,
                   const TRtspTransportSettings& transport,
                   int keyFrameWaitMs = TRtspClient::kKeyFrameWaitMs);

// Starts a session that OpenStream opened paused and learns its picture size. false: the
// session is no use (expired, closed by the camera) and has been closed, its error and
// reason kept in `opened`; open a new one.
bool ResumeStream(TOpened& opened, TInterrupt& intr, int timeoutMs,
                  int keyFrameWaitMs = TRtspClient::kKeyFrameWaitMs);
