/*
 * Plays the part of the cameras in memory: logins and live views are map entries, errors can be
 * scripted, and pictures are computed patterns. A call that can be scripted to fail looks at its
 * scripted error first, then at the handles and arguments, and logs the outcome for Calls.
 * Captures are only queued by CapturePicture; a worker thread writes the files later, and
 * WaitForCaptures waits for it. lock_ guards the shared state, and wake_ serves both the worker
 * and the waiting callers.
 */
#include "external/camera_sdk/fake_camera_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include "external/camera_sdk/bmp_file.h"

// The worker uses lock_, stopping_ and captures_ at once, so these have to be declared before
// worker_ in the class.
TFakeCameraBackend::TFakeCameraBackend() : worker_([this] { CaptureWorker(); }) {}

TFakeCameraBackend::~TFakeCameraBackend() {
  {
    // Set under the lock, so the worker cannot miss it between its check and its wait. Captures
    // still queued are dropped unwritten.
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void TFakeCameraBackend::AddCamera(const std::string& address, const std::string& user,
                                   const std::string& password) {
  std::lock_guard guard(lock_);
  // Adding a known address again replaces its credentials and makes it reachable.
  cameras_[address] = TCamera{user, password, true};
}

void TFakeCameraBackend::SetCameraReachable(const std::string& address, bool reachable) {
  std::lock_guard guard(lock_);
  // An address not added before gets an entry here too, with default-constructed credentials.
  cameras_[address].reachable = reachable;
}

void TFakeCameraBackend::FailCall(TFakeCall call, uint32_t error) {
  std::lock_guard guard(lock_);
  // The error is not used up by a call: it stays until it is overwritten, with DVR_ERR_NONE to let
  // the call succeed again.
  failures_[call] = error;
}

void TFakeCameraBackend::SetCaptureDelayMs(int delayMs) {
  std::lock_guard guard(lock_);
  // Applies to later captures only, since the due time is fixed when a capture is queued.
  captureDelayMs_ = delayMs;
}

void TFakeCameraBackend::SetCaptureSize(int width, int height) {
  std::lock_guard guard(lock_);
  captureWidth_ = width;
  captureHeight_ = height;
}

// The error is what RealPlaySecondStream starts from, so DVR_ERR_NONE is needed for a second
// stream to open. The size is read at each capture, also for views already open.
void TFakeCameraBackend::SetSecondStream(int width, int height, uint32_t error) {
  std::lock_guard guard(lock_);
  secondWidth_ = width;
  secondHeight_ = height;
  secondError_ = error;
}

// While held, captures are accepted and queued but not started; one already being written is
// finished. The wake-up lets the worker look at the flag again.
void TFakeCameraBackend::HoldCaptures(bool hold) {
  {
    std::lock_guard guard(lock_);
    hold_ = hold;
  }
  wake_.notify_all();
}

// With captures queued and held, this blocks until another thread releases them, calls Shutdown or
// destroys the backend.
void TFakeCameraBackend::WaitForCaptures() {
  std::unique_lock guard(lock_);
  wake_.wait(guard, [&] { return capturesInFlight_ == 0 || stopping_; });
}

void TFakeCameraBackend::EmitEvent(uint32_t code, int32_t handle) {
  TCameraEventReport report;
  int32_t userId = -1;
  {
    std::lock_guard guard(lock_);
    // Copied so that the report runs without lock_, and its receiver can call back into the
    // backend. An unknown handle is still reported, with userId -1; without a report installed
    // nothing happens.
    report = report_;
    auto it = views_.find(handle);
    if (it != views_.end()) userId = it->second.userId;
  }
  if (report) report(code, userId, handle);
}

bool TFakeCameraBackend::PushFrame(int32_t handle) {
  uint32_t window = 0;
  int w = 0, h = 0, n = 0;
  {
    std::lock_guard guard(lock_);
    auto it = views_.find(handle);
    if (it == views_.end()) return false;
    window = it->second.playWindow;
    w = captureWidth_;
    h = captureHeight_;
    // Shared with the capture worker, so pushed frames and captured pictures draw on one running
    // number.
    n = framesMade_++;
  }
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 3);
  // Each frame shifts the pattern by one: with n = 3 the bytes run 3, 4, 5 and wrap after 255, so
  // consecutive frames differ.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i + n);
  TVideoFrame frame{w, h, w * 3, pixels.data()};
  return DeliverToFrameSink(window, frame);
}

std::vector<TFakeCallRecord> TFakeCameraBackend::Calls() const {
  std::lock_guard guard(lock_);
  return calls_;
}

void TFakeCameraBackend::SetStreamState(int32_t handle, const TNetDvrStreamState& state) {
  std::lock_guard guard(lock_);
  // Stored without asking whether the view exists. Entries outlive their view, but GetStreamState
  // checks views_ first and handle numbers are not given out twice.
  streams_[handle] = state;
}

bool TFakeCameraBackend::GetStreamState(int32_t handle, TNetDvrStreamState& state,
                                        uint32_t& error) {
  std::lock_guard guard(lock_);
  if (views_.count(handle) == 0) {
    error = DVR_ERR_INVALID_HANDLE;
    return false;
  }
  auto it = streams_.find(handle);
  state = it != streams_.end() ? it->second : TNetDvrStreamState{};
  // A view with no state set counts as running, with the other fields at their defaults.
  if (it == streams_.end()) state.StreamUp = 1;
  return true;
}

bool TFakeCameraBackend::IsRecording(int32_t handle) const {
  std::lock_guard guard(lock_);
  auto it = views_.find(handle);
  return it != views_.end() && it->second.recording;
}

int TFakeCameraBackend::OpenLogins() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(logins_.size());
}

int TFakeCameraBackend::OpenLiveViews() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(views_.size());
}

uint64_t TFakeCameraBackend::RecordFileSize() const {
  std::lock_guard guard(lock_);
  return recordFileSize_;
}

uint32_t TFakeCameraBackend::PlayWindowOf(int32_t handle) const {
  std::lock_guard guard(lock_);
  auto it = views_.find(handle);
  // 0 stands alike for an unknown handle, a view without a window and a second stream.
  return it == views_.end() ? 0 : it->second.playWindow;
}

// Caller holds lock_.
bool TFakeCameraBackend::Record(TFakeCall call, int32_t handle, const std::string& text, bool ok) {
  // Hands ok back, so a call can log its outcome and return it in one statement.
  calls_.push_back({call, handle, text, ok});
  return ok;
}

// Takes no lock itself; the callers hold lock_.
uint32_t TFakeCameraBackend::ScriptedError(TFakeCall call) const {
  auto it = failures_.find(call);
  return it == failures_.end() ? DVR_ERR_NONE : it->second;
}

bool TFakeCameraBackend::Startup(TCameraEventReport report, uint32_t& error) {
  std::lock_guard guard(lock_);
  error = ScriptedError(TFakeCall::Startup);
  // A scripted failure leaves the earlier report_ in place.
  if (error != DVR_ERR_NONE) return Record(TFakeCall::Startup, -1, {}, false);
  report_ = std::move(report);
  return Record(TFakeCall::Startup, -1, {}, true);
}

// Drops queued captures and sets their count to zero, which releases WaitForCaptures. A file the
// worker is writing at this moment is still finished. Cameras, scripted errors, the call log and
// the handle counters survive, so a restart continues with new numbers.
void TFakeCameraBackend::Shutdown() {
  std::lock_guard guard(lock_);
  views_.clear();
  logins_.clear();
  captures_.clear();
  capturesInFlight_ = 0;
  report_ = nullptr;
  wake_.notify_all();
}

void TFakeCameraBackend::SetRecordFileSize(uint64_t bytes) {
  std::lock_guard guard(lock_);
  recordFileSize_ = bytes;
}

int32_t TFakeCameraBackend::Login(const std::string& address, const std::string& user,
                                  const std::string& password, uint32_t& error) {
  std::lock_guard guard(lock_);
  error = ScriptedError(TFakeCall::Login);
  if (error == DVR_ERR_NONE) {
    auto it = cameras_.find(address);
    // Reachability comes before the credentials: an unknown or unreachable address gives the
    // connect error even when the password is wrong too.
    if (it == cameras_.end() || !it->second.reachable)
      error = DVR_ERR_CONNECT;
    else if (it->second.user != user || it->second.password != password)
      error = DVR_ERR_PASSWORD;
  }
  if (error != DVR_ERR_NONE) {
    Record(TFakeCall::Login, -1, address, false);
    return -1;
  }
  int32_t id = nextLogin_++;
  logins_[id] = address;
  Record(TFakeCall::Login, -1, address, true);
  return id;
}

bool TFakeCameraBackend::Logout(int32_t userId, uint32_t& error) {
  std::lock_guard guard(lock_);
  error = ScriptedError(TFakeCall::Logout);
  // With a scripted error the erase is not reached, so the login stays open.
  if (error == DVR_ERR_NONE && logins_.erase(userId) == 0) error = DVR_ERR_INVALID_HANDLE;
  if (error != DVR_ERR_NONE) return Record(TFakeCall::Logout, userId, {}, false);
  // The login's views end with it, without StopRealPlay entries in the call log.
  std::erase_if(views_, [&](const auto& v) { return v.second.userId == userId; });
  return Record(TFakeCall::Logout, userId, {}, true);
}

int32_t TFakeCameraBackend::RealPlay(int32_t userId, int32_t channel, uint32_t playWindow,
                                     uint32_t& error) {
  std::lock_guard guard(lock_);
  error = ScriptedError(TFakeCall::RealPlay);
  if (error == DVR_ERR_NONE && logins_.count(userId) == 0) error = DVR_ERR_INVALID_HANDLE;
  // Channel 1 is the only one accepted here, after the login has been checked.
  if (error == DVR_ERR_NONE && channel != 1) error = DVR_ERR_PARAMETER;
  if (error != DVR_ERR_NONE) {
    Record(TFakeCall::RealPlay, userId, {}, false);
    return -1;
  }
  int32_t handle = nextView_++;
  views_[handle] = TLiveView{userId, playWindow};
  Record(TFakeCall::RealPlay, userId, {}, true);
  return handle;
}

int32_t TFakeCameraBackend::RealPlaySecondStream(int32_t userId, int32_t channel, uint32_t& error) {
  std::lock_guard guard(lock_);
  // Has its own error instead of the FailCall table, so a failure scripted for RealPlay does not
  // touch it. Both are logged as RealPlay; the text "second" tells them apart.
  error = secondError_;
  if (error == DVR_ERR_NONE && logins_.count(userId) == 0) error = DVR_ERR_INVALID_HANDLE;
  if (error == DVR_ERR_NONE && channel != 1) error = DVR_ERR_PARAMETER;
  if (error != DVR_ERR_NONE) {
    Record(TFakeCall::RealPlay, userId, "second", false);
    return -1;
  }
  int32_t handle = nextView_++;
  // No window and no recording; the last flag makes CapturePicture use the second stream's size.
  views_[handle] = TLiveView{userId, 0, false, true};
  Record(TFakeCall::RealPlay, userId, "second", true);
  return handle;
}

bool TFakeCameraBackend::StopRealPlay(int32_t handle, uint32_t& error) {
  std::lock_guard guard(lock_);
  error = ScriptedError(TFakeCall::StopRealPlay);
  if (error == DVR_ERR_NONE && views_.erase(handle) == 0) error = DVR_ERR_INVALID_HANDLE;
  return Record(TFakeCall::StopRealPlay, handle, {}, error == DVR_ERR_NONE);
}

bool TFakeCameraBackend::CapturePicture(int32_t handle, const std::string& path, uint32_t& error) {
  {
    std::lock_guard guard(lock_);
    error = ScriptedError(TFakeCall::CapturePicture);
    auto view = views_.find(handle);
    if (error == DVR_ERR_NONE && view == views_.end()) error = DVR_ERR_INVALID_HANDLE;
    if (error != DVR_ERR_NONE) return Record(TFakeCall::CapturePicture, handle, path, false);
    const bool second = view->second.second;
    // The job carries its own path and size, so stopping the view or changing the sizes afterwards
    // does not alter it.
    captures_.push_back(
        {std::chrono::steady_clock::now() + std::chrono::milliseconds(captureDelayMs_), path,
         second ? secondWidth_ : captureWidth_, second ? secondHeight_ : captureHeight_});
    // Counted under the same lock as the queueing, so a WaitForCaptures that follows this call
    // cannot miss the job.
    ++capturesInFlight_;
    Record(TFakeCall::CapturePicture, handle, path, true);
  }
  wake_.notify_all();
  return true;
}

bool TFakeCameraBackend::SaveRealData(int32_t handle, const std::string& path, uint32_t& error) {
  std::lock_guard guard(lock_);
  error = ScriptedError(TFakeCall::SaveRealData);
  auto it = views_.find(handle);
  if (error == DVR_ERR_NONE && it == views_.end()) error = DVR_ERR_INVALID_HANDLE;
  // it is dereferenced only while error is still DVR_ERR_NONE, which rules out an unknown handle.
  if (error == DVR_ERR_NONE && it->second.recording) error = DVR_ERR_ORDER;
  if (error == DVR_ERR_NONE) {
    // Leaves an empty file at path, cutting an existing one to nothing; a path that cannot be
    // opened becomes DVR_ERR_FILE.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
      error = DVR_ERR_FILE;
    else
      close(fd);
  }
  if (error != DVR_ERR_NONE) return Record(TFakeCall::SaveRealData, handle, path, false);
  it->second.recording = true;
  return Record(TFakeCall::SaveRealData, handle, path, true);
}

bool TFakeCameraBackend::StopSaveRealData(int32_t handle, uint32_t& error) {
  std::lock_guard guard(lock_);
  error = ScriptedError(TFakeCall::StopSaveRealData);
  auto it = views_.find(handle);
  if (error == DVR_ERR_NONE && it == views_.end()) error = DVR_ERR_INVALID_HANDLE;
  if (error == DVR_ERR_NONE && !it->second.recording) error = DVR_ERR_ORDER;
  if (error != DVR_ERR_NONE) return Record(TFakeCall::StopSaveRealData, handle, {}, false);
  // Only the flag changes; the file was closed when the recording started.
  it->second.recording = false;
  return Record(TFakeCall::StopSaveRealData, handle, {}, true);
}

std::vector<uint8_t> TFakeCameraBackend::MakePicture(int frameNo, int width, int height) const {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  // frameNo 2 gives bytes 2, 9, 16 and so on, modulo 256, so neighbouring picture numbers give
  // different files.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + frameNo);
  TVideoFrame frame{width, height, width * 3, pixels.data()};
  return EncodeBmp24(frame);
}

void TFakeCameraBackend::CaptureWorker() {
  std::unique_lock guard(lock_);
  // Each wait is followed by a fresh pass, as a wake-up may mean a new job, a released hold, a
  // Shutdown or nothing at all.
  while (!stopping_) {
    if (captures_.empty() || hold_) {
      wake_.wait(guard);
      continue;
    }
    // A copy, because Shutdown can empty the queue during the wait. Only the front is looked at,
    // so files appear in call order: a capture with a 10 ms delay queued behind one with 500 ms
    // waits for it.
    auto due = captures_.front().due;
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(guard, due);
      continue;
    }
    TCaptureJob job = std::move(captures_.front());
    captures_.pop_front();
    // Made under the lock because framesMade_ is shared; only the disk write below runs without
    // it, so other calls are not held up.
    std::vector<uint8_t> bytes = MakePicture(framesMade_++, job.width, job.height);
    guard.unlock();
    WriteFileAtomically(job.path, bytes);
    guard.lock();
    // Shutdown may have set the count to zero during the write; the check keeps it from going
    // negative.
    if (capturesInFlight_ > 0) --capturesInFlight_;
    wake_.notify_all();
  }
}
