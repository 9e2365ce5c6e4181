#pragma once
// One worker per enabled camera: probes the link once a second, asks the host to connect or
// disconnect the camera, evaluates the alarm condition, drives recording into the camera's
// archive folder and keeps that folder under its size limit. Link state and recording state
// go to two SCADA tags.
//
// Lifecycle (host thread): construct (suspended) -> Configure -> set OnConnectionChanged,
// OnStatusLine and OnStarting -> StartChecking (the worker starts and makes the first,
// forced link check itself, so many cameras connect at once) ... Stop -> Wait -> destroy
// (ends a recording still running; writes no tag).
// After StartChecking the fields belong to the worker thread alone.
//
// One stop token per thread: Stop wakes the pauses, the probe and, through the camera
// layer's stop scope held by the worker, a login or live view being opened or read.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "external/camera_sdk/hcnetsdk.h"
#include "external/scada_runtime/qeb_runtime.h"
#include "journal/event_journal.h"
#include "monitor/date_time.h"
#include "monitor/repeat_gate.h"
#include "settings/pellmar_settings.h"

class TConditionsDecoder;
class TConditionsTagList;
class TVideoFolderManager;

// What the recording-state tag holds.
enum class TRecordTagValue : uint8_t {
  Idle = 0,       // not recording
  Recording = 1,  // a file is being written
  Refused = 2,    // the camera layer refused to begin or end a file, or writing failed
};

// A camera's login and live-view handles: >= 0 valid, negative a CAM_* state.
struct TCamHandles {
  int32_t UserID = CAM_NOT_CONNECTED;
  int32_t RealPlayHandle = CAM_NOT_CONNECTED;
  // DVR_ERR_ of a connection attempt that left the handles invalid; it sets the pause
  // before the next attempt (a refused password waits longest).
  uint32_t Error = DVR_ERR_NONE;
};

// The host's connection callback: (camera name, link up) -> the camera's handles now.
// Called on the check thread; must not wait for the window thread.
using TCamConnectionChanged = std::function<TCamHandles(const std::string& name, bool connected)>;
// Appends one line to the status log; callable from any thread, never blocks for long.
using TStatusLineFunc = std::function<void(const std::string& line)>;

// Everything the thread reaches outside itself. Empty members take the real thing, so the
// host passes {} and tests replace what they need.
struct TCamCheckHooks {
  std::function<TDateTime()> Now;  // local wall clock
  // One pause of the loop. Default: waits ms or until Stop, whichever comes first.
  std::function<void(uint32_t ms)> Sleep;
  // ICMP probe: round-trip ms >= 0, or -1 (default ICMPPing, woken by Stop).
  std::function<int32_t(const std::string& address, uint32_t timeoutMs)> Ping;
  // Camera layer (default NET_DVR_SaveRealData_V30 / NET_DVR_StopSaveRealData).
  std::function<bool(int32_t handle, uint32_t type, const std::string& path)> SaveRealData;
  std::function<bool(int32_t handle)> StopSaveRealData;
  // DVR_SAVE_... of the live view's recording (default NET_DVR_GetSaveRealDataState; a
  // layer that cannot tell counts as writing).
  std::function<uint32_t(int32_t handle)> SaveRealDataState;
  // What the live view's stream does (default NET_DVR_GetRealPlayStreamState); false: the
  // layer cannot tell, and the stream counts as up.
  std::function<bool(int32_t handle, TNetDvrStreamState& state)> StreamState;
  // Runtime layer (default QEB_GetTagInfoByName / QEB_ValueToBuffer / QEB_SendBuffer).
  std::function<int(const std::string& name, TTagInfoRecord& record)> GetTagInfoByName;
  std::function<void(int64_t tagID, double value)> ValueToBuffer;
  std::function<void()> SendBuffer;
  // Changes whenever the runtime link was made again (default ScadaRuntimeLinkGeneration).
  std::function<uint64_t()> RuntimeGeneration;
  // Tests drive the loop themselves with BeginLoop/Pass: StartChecking starts no thread.
  bool ManualDrive = false;
  // Every pass sleeps 5 ms, idle ones included (tests compare both ways of sleeping).
  bool FixedPassSleep = false;
};

class TCamCheckThread {
 public:
  explicit TCamCheckThread(TCamCheckHooks hooks = {});
  // The suspended thread with its fields at their initial values.
  static std::unique_ptr<TCamCheckThread> Create(TCamCheckHooks hooks = {});
  // Stops and joins the worker if it still runs; ends a running recording.
  virtual ~TCamCheckThread();
  TCamCheckThread(const TCamCheckThread&) = delete;
  TCamCheckThread& operator=(const TCamCheckThread&) = delete;

  // Takes a copy of the camera record; prepares the archive folder (ArchiveBaseFolder +
  // name, purged once now), the condition and the two tags. Host thread, before
  // StartChecking. What the runtime did not answer in time (as opposed to a tag it does
  // not know) is set up later by the worker, every kRuntimeRetryMs until it answers.
  void Configure(const THikVisionCAMSettings& camera);
  // Starts the worker, which runs OnStarting, the forced link check and the initial tag
  // writes (one send), then Execute. With ManualDrive all but Execute run on the calling
  // thread before this returns.
  virtual void StartChecking();

  // Asks the worker to stop; returns at once. The current pass finishes first; a probe,
  // pause, login or stream read in progress returns early.
  void Stop();
  // Returns when the worker has ended (at once when it never ran).
  void Wait();
  bool StopRequested() const { return stopSource_.stop_requested(); }
  // Stopped by Stop; handed to everything the worker waits on.
  std::stop_token StopToken() const { return stopSource_.get_token(); }
  // Waits up to ms; returns early (true) when Stop was asked.
  bool WaitForStop(uint32_t ms);
  // The worker has ended (normally or by an error).
  bool Finished() const { return finished_.load(std::memory_order_acquire); }

  // One link check: probe, retry count, connect/disconnect through the callback, link tag.
  void CheckLink(bool forced);
  // The worker's loop: passes until Stop. An error escaping a pass ends this camera's
  // thread only, with one status line naming the camera and the reason.
  virtual void Execute();
  // What Execute does before its first pass (the purge rhythm starts now).
  void BeginLoop();
  // One pass of the loop: sleep, purge when due, check when due, drive recording. The
  // sleep is 5 ms, or, when no 5 ms pass before the next due moment could act, the run of
  // such passes up to it: every action happens at the same moment as with 5 ms passes.
  void Pass();
  // The sleep the next pass takes (a multiple of 5 ms, at most CheckInterval).
  uint32_t NextPassSleepMs() const;

  // The running recording's current file (full path), "" when not recording.
  std::string CurrentFilePath() const;
  // The condition or a tag still waits for the runtime to answer.
  bool RuntimeSetUpPending() const {
    return conditionPending_ || linkTagPending_ || recordTagPending_;
  }
  // A running recording goes on in a new part every MaxContinuousSavingTime minutes; 0 or
  // less means no such limit (as saving_time 0 does): the day change and the record-file
  // size still split it.
  bool PartsByTime() const { return Settings.MaxContinuousSavingTime > 0; }

  // Fields; owned by the worker thread once it runs.
  THikVisionCAMSettings Settings;
  int32_t UserID = CAM_NOT_CONNECTED;
  int32_t RealPlayHandle = CAM_NOT_CONNECTED;
  std::unique_ptr<TConditionsTagList> TagList;
  std::unique_ptr<TConditionsDecoder> Decoder;
  std::string IPAddress;
  TTagInfoRecord LinkTag{};
  bool LinkOK = false;
  bool Recording = false;
  TDateTime LastAlarmTime;
  std::string FileName;  // base name of the running recording
  TDateTime FileStartTime;
  int32_t PartNumber = 0;
  TTagInfoRecord RecordTag{};
  std::string Folder;  // camera archive folder, trailing '/'
  TDateTime LastCheckTime;
  int32_t CheckInterval = 1000;  // ms between link checks
  uint16_t ICMPRetriesLeft = 3;
  std::unique_ptr<TVideoFolderManager> FolderManager;
  TDateTime LastPurgeTime;
  // The recording's file was ended by a write error (full or stalled disk); no file is open
  // and each check tries the next part until the disk takes one again.
  bool WriteFailed = false;
  // A part begun after a write error: the record tag goes back to 1 once it is written.
  bool AwaitingWrite = false;
  // Connected, but the live view has no stream (it is reopening it): shown as a lost link.
  bool StreamLost = false;
  // While the alarm holds no picture has reached the file for StallBoundMs: record tag 2.
  bool SaveStalled = false;
  // The next connection attempt while the link is up but the camera is not connected.
  TDateTime NextConnectTime{};
  uint32_t ConnectFailures = 0;  // attempts in a row that failed

  TCamConnectionChanged OnConnectionChanged;
  TStatusLineFunc OnStatusLine;
  // What the event journal keeps of this camera (alarms and the values behind them, files,
  // the stream, the recording's progress); optional, on the worker.
  std::function<void(pvs::journal::TEventKind kind, const std::string& detail)> OnEvent;
  // After each purge of the archive folder: the oldest file's modification time (ns since
  // 1970), -1 when the folder holds none; the journal keeps what the archive can still show.
  std::function<void(int64_t oldestNs)> OnArchivePurged;
  // Runs on the worker before the first link check (the host opens the camera's
  // connection there); optional. Not called once Stop was asked.
  std::function<void()> OnStarting;

  static constexpr uint32_t kPassSleepMs = 5;
  static constexpr int64_t kPurgeIntervalMs = 60000;
  static constexpr uint32_t kSaveType = 2;  // MP4 stream
  // Pause between attempts at what the runtime did not answer (each may wait its time-out).
  static constexpr int64_t kRuntimeRetryMs = 5000;
  // Pauses between connection attempts, doubled per failure up to the maximum; a refused
  // password waits longer, so a camera's lock-out of repeated wrong passwords is not kept up.
  static constexpr int64_t kConnectRetryFirstMs = 1000;
  static constexpr int64_t kConnectRetryMaxMs = 30000;
  static constexpr int64_t kLoginRetryFirstMs = 60000;
  static constexpr int64_t kLoginRetryMaxMs = 15 * 60000;
  // A recording that has put nothing on disk for this long (or two key-frame intervals,
  // whichever is longer) while the alarm holds is reported.
  static constexpr int64_t kSaveStallMs = 10000;
  // The pause after `failures` failed attempts that ended with `error`.
  static int64_t ConnectRetryPauseMs(uint32_t failures, uint32_t error);
  // The value the link tag holds now: 1 lost (no link, not connected, or no stream), 0 up.
  double LinkTagValue() const { return (LinkOK && !StreamLost) ? 0.0 : 1.0; }

 private:
  TDateTime Now() const;
  void SleepPass();
  void WriteTag(const TTagInfoRecord& tag, double value);
  void WriteRecordState(TRecordTagValue state);
  // false: the runtime did not answer (the tag stays absent until asked again).
  bool LookUpTag(const std::string& name, TTagInfoRecord& tag);
  // false: the runtime did not answer; the condition stays empty until set up again.
  bool SetUpCondition();
  // At each check: what the runtime did not answer is asked again when due, and after a
  // new runtime link both tags are looked up and written again with the states they hold.
  void KeepUpWithRuntime();
  void WriteTagStates();
  bool BeginFile(const std::string& path);
  bool EndFile();
  // Ends the running file unless a write error already did; a refusal writes Refused.
  void EndRunningFile();
  // EndRunningFile, then part `part` of fileName begins. False (Refused written, Recording
  // off) when the camera layer refuses it; a write error is then left as it was.
  bool NextFile(const std::string& fileName, int32_t part);
  void EndRecording();
  // At a check while recording: notices a write error and begins the next part after one.
  void WatchRecording(TDateTime now);
  void ForgetWriteFailure();
  // At a check while connected: the live view's stream, its loss and its reasons.
  void WatchStream(TDateTime now);
  // While recording: whether pictures still reach the file.
  void WatchSaving(TDateTime now);
  int64_t StallBoundMs() const;
  // Learns from an attempt's result when the next one may be made.
  void ScheduleConnect(const TCamHandles& result, TDateTime now);
  // Ends a running recording (record tag 0), asks the host to connect or disconnect and
  // forgets what was known of the stream; the handles the host returned.
  TCamHandles ChangeConnection(bool connected);
  // The connection was given up (its stream will not come back by itself): disconnect and
  // leave the next attempt to the schedule.
  void DropConnection(uint32_t error, TDateTime now);
  // The camera folder exists (made again if it went) and takes files; false with one status
  // line per run of failures.
  bool FolderWritable();
  void Line(const std::string& text);
  void Event(pvs::journal::TEventKind kind, const std::string& detail);
  std::string AlarmReason() const;
  void ThreadMain();
  // OnStarting, forced check, initial tag writes.
  void FirstCheck();
  // Runs body; an error escaping it becomes one status line. False when one escaped.
  template <typename F>
  bool RunGuarded(F&& body);
  // The text without this camera's password or the credentials of any URL in it.
  std::string SafeText(std::string text) const;
  // Local-day bounds of LastAlarmTime, cached: the midnight test runs every pass.
  bool SameDayAsLastAlarm(TDateTime now) const;
  TDateTime NextDayAfterLastAlarm() const;
  void UpdateAlarmDay() const;

  TCamCheckHooks hooks_;
  // The runtime side: the condition text to decode, what still waits for an answer, the
  // link generation the tags were looked up on and the last state meant for each tag.
  std::string conditionText_;
  bool conditionPending_ = false;
  bool linkTagPending_ = false;
  bool recordTagPending_ = false;
  bool runtimeUnreadable_ = false;  // an answer could not be read (for the status line)
  std::string journalFile_;         // the file begun last, until it ends (for the journal)
  TDateTime journalFileBegan_{};
  TDateTime lastRuntimeAttempt_{};
  uint64_t runtimeGeneration_ = 0;
  double linkTagState_ = 1;
  double recordTagState_ = 0;
  mutable TDateTime alarmDayFor_{};
  mutable TDateTime alarmDayStart_{};
  mutable TDateTime alarmDayEnd_{};
  mutable bool alarmDayValid_ = false;
  bool writeFailureLogged_ = false;  // one status line per run of failures
  bool folderFailureLogged_ = false;
  bool addressRefused_ = false;  // the camera's address cannot be used: no attempt helps
  TNetDvrStreamState stream_{};  // as read at the last check
  bool streamKnown_ = false;
  TRepeatGate streamGate_;  // reasons of a lost stream
  uint64_t savedFragments_ = 0;
  TDateTime lastSaved_{};
  std::stop_source stopSource_;
  std::atomic<bool> finished_{false};
  std::mutex stopMutex_;
  std::condition_variable_any stopSignal_;
  std::thread thread_;
};
