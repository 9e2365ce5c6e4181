#pragma once
// Why a camera's stream could not be opened or read, as the RTSP client and the session tell
// it; the camera layer above reports each kind under its own error number. The text of the
// cause travels beside it (TRtspClient::Failure).

enum class TStreamError {
  None,
  Parameter,       // not an RTSP address
  Password,        // the camera refused the credentials (401, 403)
  Connect,         // refused, unreachable, timed out, closed, or an answer that refused
  Stream,          // the stream delivered no usable data
  NotSupported,    // a codec or a description this client cannot read
  StreamNotFound,  // the camera answered, but has no such path (404)
};
