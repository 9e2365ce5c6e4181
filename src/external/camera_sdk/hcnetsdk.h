#pragma once
// The camera SDK calls the server makes, as free functions with the vendor's call names.
// They dispatch to the installed backend (camera_backend.h): the RTSP backend by default,
// a scripted fake in tests. Every call is thread-safe; errors are per-thread values read
// with NET_DVR_GetLastError.

#include <cstddef>
#include <cstdint>

// Error numbers left by a failing call (NET_DVR_GetLastError).
constexpr uint32_t DVR_ERR_NONE = 0;
constexpr uint32_t DVR_ERR_PASSWORD = 1;          // wrong user name or password
constexpr uint32_t DVR_ERR_NOT_INITIALISED = 3;   // call before NET_DVR_Init / after the last Cleanup
constexpr uint32_t DVR_ERR_CONNECT = 7;           // camera refused, unreachable or timed out
constexpr uint32_t DVR_ERR_STREAM = 10;           // stream broke or delivered no usable data
constexpr uint32_t DVR_ERR_ORDER = 12;            // call out of order (e.g. recording twice)
constexpr uint32_t DVR_ERR_PARAMETER = 17;        // bad argument (null text, unknown mode/type)
constexpr uint32_t DVR_ERR_NOT_SUPPORTED = 23;    // codec or mode this layer cannot handle
constexpr uint32_t DVR_ERR_FILE = 34;             // output file could not be created or written
constexpr uint32_t DVR_ERR_NO_PICTURE = 43;       // no picture arrived within the capture time-out
constexpr uint32_t DVR_ERR_INVALID_HANDLE = 47;   // no such login or live-view handle
constexpr uint32_t DVR_ERR_STREAM_NOT_FOUND = 404;  // camera answered, but has no such stream path

// Event codes posted as wParam of the message set with NET_DVR_SetDVRMessage.
constexpr uint32_t DVR_EXCEPTION_PREVIEW = 0x8003;    // live view lost its stream
constexpr uint32_t DVR_PREVIEW_RECONNECTED = 0x8005;  // live view has its stream again

// NET_DVR_GetSDKLocalCfg / NET_DVR_SetSDKLocalCfg configuration type: general settings.
constexpr uint32_t DVR_LOCAL_CFG_GENERAL = 17;
// NET_DVR_SaveRealData_V30 stream type the server uses (MP4 container).
constexpr uint32_t DVR_SAVE_MP4 = 2;
// NET_DVR_GetSaveRealDataState: what became of a live view's recording.
constexpr uint32_t DVR_SAVE_IDLE = 0;     // no recording runs
constexpr uint32_t DVR_SAVE_WAITING = 1;  // begun; its file appears with the first key-frame group
constexpr uint32_t DVR_SAVE_WRITING = 2;  // the file grows
constexpr uint32_t DVR_SAVE_FAILED = 3;   // a write failed or the disk stalled: the file ended
                                          // at its last complete part; StopSaveRealData ends it
// NET_DVR_SetCapturePictureMode: bitmap files (the only mode this layer writes).
constexpr uint32_t DVR_CAPTURE_BMP = 0;
// TNetDvrClientInfo::LinkMode bit 31: the camera's second, smaller stream (at the path set
// with SetCameraSnapshotPath) instead of the main one.
constexpr int32_t DVR_LINK_SECOND_STREAM = INT32_MIN;

#pragma pack(push, 1)
// General local configuration, 256 bytes. Only RecordFileSize is interpreted: recordings
// continue in a new file once the current one reaches this many bytes (0 = no split).
struct TNetDvrLocalGeneralCfg {
  uint8_t Reserved1[8];
  uint64_t RecordFileSize;
  uint8_t Reserved2[240];
};
static_assert(sizeof(TNetDvrLocalGeneralCfg) == 256);
static_assert(offsetof(TNetDvrLocalGeneralCfg, RecordFileSize) == 8);

// Live-view client record, 16 bytes.
struct TNetDvrClientInfo {
  int32_t Channel;            // 1 = the camera's first channel
  int32_t LinkMode;           // 0 = main stream; DVR_LINK_SECOND_STREAM = second stream
  uint32_t PlayWindow;        // frame sink handle (frame_sink.h); 0 = not drawn
  uint32_t MulticastAddress;  // 0 = none (multicast is not supported)
};
static_assert(sizeof(TNetDvrClientInfo) == 16);

// What a live view's stream is doing (NET_DVR_GetRealPlayStreamState), 288 bytes.
struct TNetDvrStreamState {
  uint8_t StreamUp;  // 1 while pictures arrive
  uint8_t GaveUp;    // 1: the view stopped reopening its stream (credentials refused);
                     // only a new login can bring it back
  uint8_t Transport;  // how the stream comes: 1 RTP over TCP, 2 over UDP, 0 not known
  uint8_t Reserved;
  uint32_t LostError;           // DVR_ERR_ of the loss while StreamUp is 0
  uint32_t FailedReopens;       // attempts to reopen the stream that failed since it was lost
  uint32_t KeyFrameIntervalMs;  // between the last two key frames; 0 = not known yet
  uint64_t Pictures;            // pictures received since the live view began
  uint64_t SavedFragments;      // complete pieces the running recording has put on disk
  char Reason[256];             // why the stream is lost, NUL-terminated; never a credential
};
static_assert(sizeof(TNetDvrStreamState) == 288);
#pragma pack(pop)

// Device information record of NET_DVR_Login; the server passes none (nullptr).
struct TNetDvrDeviceInfo;

// Exception procedure: (event code, login handle, live-view handle, user data).
using TNetDvrExceptionProc = void (*)(uint32_t type, int32_t userId, int32_t handle, void* user);

// Results: Boolean calls return 1 (done) or 0 (failed, see NET_DVR_GetLastError);
// handle calls return a handle >= 0 or -1.

// Reference-counted: every successful Init needs one Cleanup; the backend starts with
// the first Init and shuts down (live views stopped, logins closed) with the last Cleanup.
int32_t NET_DVR_Init();
int32_t NET_DVR_Cleanup();
// Error number of the last failed call on the calling thread.
uint32_t NET_DVR_GetLastError();
// Text of the last failed call on the calling thread: the camera's own reason where there is
// one ("в соединении отказано (127.0.0.5:554)"), else a text for the number. Never holds a
// credential. Valid until the thread's next call. errorNo (may be null) gets the number.
const char* NET_DVR_GetErrorMsg(int32_t* errorNo);

// type 17 (DVR_LOCAL_CFG_GENERAL) with a TNetDvrLocalGeneralCfg.
int32_t NET_DVR_GetSDKLocalCfg(uint32_t type, void* config);
int32_t NET_DVR_SetSDKLocalCfg(uint32_t type, void* config);

// The procedure (may be null) is called on a backend thread for every event code.
int32_t NET_DVR_SetExceptionCallBack_V30(uint32_t message, uint32_t window,
                                          TNetDvrExceptionProc proc, void* user);
// Event codes are posted to the host window `window` (host_messages.h) as message `message`,
// wParam = event code, lParam = live-view handle. window 0 stops posting.
int32_t NET_DVR_SetDVRMessage(uint32_t message, uint32_t window);
int32_t NET_DVR_SetCapturePictureMode(uint32_t mode);

// port is the vendor's service port (8000); the stream port and path come from
// SetCameraStreamLocation (camera_backend.h). deviceInfo must be null.
int32_t NET_DVR_Login(const char* address, uint16_t port, const char* user, const char* password,
                      TNetDvrDeviceInfo* deviceInfo);
// Also stops the live views opened with this login.
int32_t NET_DVR_Logout(int32_t userId);

// A live view of the second stream (LinkMode DVR_LINK_SECOND_STREAM) serves pictures only:
// its decoder keeps in step with every picture while it runs, so a capture never decodes
// from the last key frame; it is drawn nowhere and reports no events. It fails
// (DVR_ERR_STREAM_NOT_FOUND) while no second stream is configured.
int32_t NET_DVR_RealPlay(int32_t userId, const TNetDvrClientInfo* clientInfo);
// Ends a running recording of this live view properly before it returns.
int32_t NET_DVR_StopRealPlay(int32_t handle);
// Writes the current picture as a 24-bit BMP to fileName. The file appears complete at
// once (written under another name in the same folder, then renamed).
int32_t NET_DVR_CapturePicture(int32_t handle, const char* fileName);
// Remuxes the live stream into fragmented MP4 at fileName, from the last key frame on.
// A file that reaches the record-file size continues in "<stem>_001<ext>", "<stem>_002<ext>"...
// in the same folder (stem and ext of fileName; "(000)_A.mp4" -> "(000)_A_001.mp4").
int32_t NET_DVR_SaveRealData_V30(int32_t handle, uint32_t type, const char* fileName);
// Waits a bounded time for the disk: a file it cannot close in time is closed later by
// itself, the call fails (DVR_ERR_FILE) and the view begins no new file until then.
int32_t NET_DVR_StopSaveRealData(int32_t handle);
// *state := DVR_SAVE_... of the live view's recording.
int32_t NET_DVR_GetSaveRealDataState(int32_t handle, uint32_t* state);
// *state := what the live view's stream is doing.
int32_t NET_DVR_GetRealPlayStreamState(int32_t handle, TNetDvrStreamState* state);
