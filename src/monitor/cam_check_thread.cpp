/*
 * Runs the watch over one camera as a loop of short passes on its own thread, with outside effects
 * going through replaceable hooks and host callbacks. A pass sleeps, purges the archive when due,
 * and about once per CheckInterval probes the link, catches up with the SCADA runtime, reads the
 * stream state and evaluates the alarm condition. An alarm begins a file, and later passes end it,
 * split it by day or by length, or continue it in a new part after a write error. LinkOK,
 * StreamLost, Recording and WriteFailed are the shared state that decides which steps act, and the
 * two tags are derived from it. Handles change only in Configure and ChangeConnection, and a
 * running file has to be ended before its handle is replaced.
 */
#include "monitor/cam_check_thread.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <utility>

#include "base/failure.h"
#include "base/text.h"
#include "camera/stream_address.h"
#include "conditions/conditions_decoder.h"
#include "conditions/conditions_tags.h"
#include "conditions/event_info.h"
#include "conditions/number_format.h"
#include "external/camera_sdk/camera_backend.h"
#include "external/camera_sdk/hcnetsdk.h"
#include "external/scada_runtime/scada_backend.h"
#include "monitor/icmp_ping.h"
#include "monitor/video_archive.h"
#include "settings/program_values.h"

namespace {

// When even the line saying why the check stopped could not be logged.
constexpr std::string_view kStoppedLineLost =
    ": контроль камеры остановлен, строка журнала не записана";

// Tag names and the stored condition are texts of the settings file: its rule, every code
// up to 32, applies. The address is camera access data and is trimmed like the login's.
std::string TrimStored(const std::string& s) {
  return pvs::base::Trim(s, pvs::base::IsBlankOrControl);
}

// Any stat failure, a denied path included, reads as "not a directory". A symbolic link to a
// directory counts as one, because stat follows links.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The constructor and failed lookups store -1 as TagID, so one test covers a tag that is not
// configured, unknown to the runtime or not answered for yet.
bool TagPresent(const TTagInfoRecord& tag) { return tag.TagID > 0; }

}  // namespace

// Fills the empty hooks first, because the time stamps below already go through hooks_.Now. The
// default Sleep and Ping capture this, so they stay valid only while this object lives at the same
// address; copying is deleted for the class.
TCamCheckThread::TCamCheckThread(TCamCheckHooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.Now) hooks_.Now = [] { return std::chrono::system_clock::now(); };
  if (!hooks_.Sleep) hooks_.Sleep = [this](uint32_t ms) { WaitForStop(ms); };
  if (!hooks_.Ping) {
    hooks_.Ping = [this](const std::string& address, uint32_t timeoutMs) {
      return ICMPPing(address, timeoutMs, StopToken());
    };
  }
  if (!hooks_.SaveRealData) {
    hooks_.SaveRealData = [](int32_t handle, uint32_t type, const std::string& path) {
      return NET_DVR_SaveRealData_V30(handle, type, path.c_str()) != 0;
    };
  }
  if (!hooks_.StopSaveRealData) {
    hooks_.StopSaveRealData = [](int32_t handle) { return NET_DVR_StopSaveRealData(handle) != 0; };
  }
  if (!hooks_.SaveRealDataState) {
    hooks_.SaveRealDataState = [](int32_t handle) {
      uint32_t state = DVR_SAVE_WRITING;
      return NET_DVR_GetSaveRealDataState(handle, &state) != 0 ? state : DVR_SAVE_WRITING;
    };
  }
  if (!hooks_.StreamState) {
    hooks_.StreamState = [](int32_t handle, TNetDvrStreamState& state) {
      return NET_DVR_GetRealPlayStreamState(handle, &state) != 0;
    };
  }
  if (!hooks_.GetTagInfoByName) {
    hooks_.GetTagInfoByName = [](const std::string& name, TTagInfoRecord& record) {
      return QEB_GetTagInfoByName(name.c_str(), &record);
    };
  }
  if (!hooks_.ValueToBuffer) {
    hooks_.ValueToBuffer = [](int64_t id, double value) { (void)QEB_ValueToBuffer(id, value); };
  }
  if (!hooks_.SendBuffer) hooks_.SendBuffer = [] { (void)QEB_SendBuffer(); };
  if (!hooks_.RuntimeGeneration) hooks_.RuntimeGeneration = ScadaRuntimeLinkGeneration;

  SetCAMDefaults(Settings);
  // The decoder keeps working on this list through a plain pointer, so the list is made first and
  // the destructor resets the decoder before it.
  TagList = std::make_unique<TConditionsTagList>();
  Decoder = std::make_unique<TConditionsDecoder>(TagList.get());
  LinkTag = MakeTagInfoRecord();
  LinkTag.TagID = -1;
  RecordTag = MakeTagInfoRecord();
  RecordTag.TagID = -1;
  const TDateTime now = Now();
  LastAlarmTime = now;
  FileStartTime = now;
  // Ten intervals back (10 s with the initial 1000 ms) makes the first check due at the very first
  // pass.
  LastCheckTime = now - std::chrono::milliseconds(10 * CheckInterval);
  LastPurgeTime = now;
}

std::unique_ptr<TCamCheckThread> TCamCheckThread::Create(TCamCheckHooks hooks) {
  return std::make_unique<TCamCheckThread>(std::move(hooks));
}

// The worker must be joined before the fields are touched here, since they belong to it while it
// runs. A file that a write error already ended is not stopped a second time.
TCamCheckThread::~TCamCheckThread() {
  Stop();
  Wait();
  if (Recording) {
    if (RealPlayHandle >= 0 && !WriteFailed) (void)EndFile();
    Recording = false;
  }
  Decoder.reset();
  TagList.reset();
  FolderManager.reset();
}

TDateTime TCamCheckThread::Now() const { return hooks_.Now(); }

void TCamCheckThread::Configure(const THikVisionCAMSettings& camera) {
  CopyCAMSettings(camera, Settings);
  ICMPRetriesLeft = Settings.ICMPTryCountLimit;

  const std::string base = ArchiveBaseFolder();
  if (!base.empty() && !IsDirectory(base)) (void)CreateFolderPath(base);
  // No separator is inserted between base and name, so the base has to end with one. The trailing
  // slash of Folder is added only after the directory was made; file paths are built by plain
  // concatenation on it.
  Folder = base + Settings.name;
  if (!IsDirectory(Folder)) (void)CreateFolderPath(Folder);
  Folder += "/";
  FolderManager =
      std::make_unique<TVideoFolderManager>(Folder, "*.mp4", ArchiveSizeLimit.load(), base);
  FolderManager->Purge();

  UserID = Settings.UserID.load();
  RealPlayHandle = Settings.RealPlayHandle.load();

  // Read before the lookups: if the link is made again while they run, the number kept here is
  // already old and the next KeepUpWithRuntime asks again.
  runtimeGeneration_ = hooks_.RuntimeGeneration();
  {
    TEventInfoClass info;
    info.LoadFromString(TrimStored(Settings.conditions));
    conditionText_ = TrimStored(info.GetConditionText());
  }
  bool answered = SetUpCondition();

  IPAddress = pvs::base::Trim(Settings.ip_address);
  // One time-out tells enough: what is left waits for the worker instead of the start-up.
  auto lookUp = [&](const std::string& name, TTagInfoRecord& tag, bool& pending) {
    tag = MakeTagInfoRecord();
    tag.TagID = -1;
    pending = !name.empty() && !answered;
    if (pending) return;
    answered = LookUpTag(name, tag);
    pending = !answered;
  };
  lookUp(TrimStored(Settings.CheckConnectionTagName), LinkTag, linkTagPending_);
  lookUp(TrimStored(Settings.RecordStateTagName), RecordTag, recordTagPending_);
  lastRuntimeAttempt_ = Now();
}

// A decoding error alone does not tell a bad text from a silent runtime, so the list's counters
// are compared before and after. If UnansweredLookups moved, the condition stays pending and is
// decoded again later; otherwise the text itself was refused, and true is returned so that it is
// not retried.
bool TCamCheckThread::SetUpCondition() {
  const uint64_t unanswered = TagList->UnansweredLookups();
  const uint64_t unreadable = TagList->UnreadableLookups();
  Decoder->Decode(conditionText_);
  conditionPending_ = false;
  if (Decoder->ErrorCode() != 0) {
    conditionPending_ = TagList->UnansweredLookups() != unanswered;
    if (TagList->UnreadableLookups() != unreadable) runtimeUnreadable_ = true;
    // A text the decoder refuses becomes the empty condition: never an alarm. So does one
    // the runtime did not answer for, until it does.
    Decoder->Decode("");
  }
  return !conditionPending_;
}

// True means "no need to ask again", not "found": an empty name and a tag the runtime does not
// know both return true with TagID -1. The identifier is reset after an error so that nothing the
// call left in the record is taken for a present tag.
bool TCamCheckThread::LookUpTag(const std::string& name, TTagInfoRecord& tag) {
  tag = MakeTagInfoRecord();
  tag.TagID = -1;
  if (name.empty()) return true;
  const int result = hooks_.GetTagInfoByName(name, tag);
  if (result == 0) return true;
  tag.TagID = -1;
  if (result == QEB_ERR_PROTOCOL) runtimeUnreadable_ = true;
  return !RuntimeGaveNoUsableAnswer(result);
}

void TCamCheckThread::StartChecking() {
  // With ManualDrive the first check runs outside RunGuarded, so an exception from it reaches the
  // caller.
  if (hooks_.ManualDrive) {
    FirstCheck();
    return;
  }
  thread_ = std::thread([this] { ThreadMain(); });
}

void TCamCheckThread::FirstCheck() {
  if (OnStarting && !StopRequested()) OnStarting();
  // A forced check leaves the link tag unwritten; its value goes out below, together with the
  // recording state.
  CheckLink(true);
  // Both initial states leave in one send, whether or not a tag is configured.
  recordTagState_ = 0;
  if (TagPresent(LinkTag)) hooks_.ValueToBuffer(LinkTag.TagID, LinkTagValue());
  if (TagPresent(RecordTag)) hooks_.ValueToBuffer(RecordTag.TagID, recordTagState_);
  hooks_.SendBuffer();
  if (RuntimeSetUpPending() && OnStatusLine) {
    OnStatusLine(Settings.name +
                 (runtimeUnreadable_ ? ": ответ среды исполнения SCADA не прочитан"
                                     : ": среда исполнения SCADA не ответила") +
                 "; теги и условие будут настроены, когда она ответит.");
  }
}

// Does nothing while the link is the same and nothing is pending. Otherwise it asks for what is
// missing and writes both tags only when all was answered. Example: after a new link the link tag
// answers but the record tag does not; nothing is written, and a retry about 5 s later looks up
// the record tag alone and then writes both.
void TCamCheckThread::KeepUpWithRuntime() {
  const uint64_t generation = hooks_.RuntimeGeneration();
  // A new link may lead to a restarted runtime: its tags hold the values it loaded and
  // its identifiers may be new, so both tags are looked up and written again.
  const bool relinked = generation != runtimeGeneration_;
  const bool wasPending = RuntimeSetUpPending();
  if (!relinked) {
    if (!wasPending) return;
    const int64_t ms = MillisecondsBetween(lastRuntimeAttempt_, Now());
    // A new link skips this pause. A negative difference means the clock went back, and then the
    // attempt is made at once rather than waiting for the old time to return.
    if (ms >= 0 && ms < kRuntimeRetryMs) return;
  }
  runtimeGeneration_ = generation;

  // A new link does not decode the condition again; only a pending one is set up here. If it goes
  // unanswered, the tags below are marked pending without another request, so a silent runtime
  // costs one time-out at this stage.
  bool answered = !conditionPending_ || SetUpCondition();
  auto refresh = [&](const std::string& name, TTagInfoRecord& tag, bool& pending) {
    if (name.empty() || !(pending || relinked)) return;
    if (!answered) {
      pending = true;  // keeps what it had until the runtime answers
      return;
    }
    // Looked up into a separate record, because LookUpTag clears its target first and the old
    // identifier must survive an unanswered request.
    TTagInfoRecord found;
    answered = LookUpTag(name, found);
    pending = !answered;
    if (answered) tag = found;
  };
  refresh(TrimStored(Settings.CheckConnectionTagName), LinkTag, linkTagPending_);
  refresh(TrimStored(Settings.RecordStateTagName), RecordTag, recordTagPending_);
  lastRuntimeAttempt_ = Now();
  if (!answered) return;

  WriteTagStates();
  if (wasPending && OnStatusLine) {
    OnStatusLine(Settings.name + ": среда исполнения SCADA ответила; теги и условие настроены.");
  }
}

void TCamCheckThread::WriteTagStates() {
  // Without any tag there is nothing in the buffer for this camera, so no send is made.
  if (!TagPresent(LinkTag) && !TagPresent(RecordTag)) return;
  if (TagPresent(LinkTag)) hooks_.ValueToBuffer(LinkTag.TagID, LinkTagValue());
  if (TagPresent(RecordTag)) hooks_.ValueToBuffer(RecordTag.TagID, recordTagState_);
  hooks_.SendBuffer();
}

void TCamCheckThread::Stop() {
  // Wakes WaitForStop through the token; the probe and the camera layer watch it too.
  stopSource_.request_stop();
}

void TCamCheckThread::Wait() {
  // A thread joining itself would fail with an exception, hence the identity test. The loop ends
  // only on a stop request, so Stop has to come before this call.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool TCamCheckThread::WaitForStop(uint32_t ms) {
  // The mutex guards no data; the condition variable needs a lock to wait on. The constant
  // predicate keeps a spurious wake-up from cutting the pause short.
  std::unique_lock<std::mutex> lock(stopMutex_);
  return stopSignal_.wait_for(lock, StopToken(), std::chrono::milliseconds(ms),
                              [] { return false; });
}

void TCamCheckThread::WriteTag(const TTagInfoRecord& tag, double value) {
  // The tag is recognised by its address, so callers must pass the member itself and not a copy.
  // The state is kept even when the tag is absent, so that a tag found later gets the current
  // value.
  if (&tag == &RecordTag) recordTagState_ = value;  // written again after a new runtime link
  if (!TagPresent(tag)) return;
  hooks_.ValueToBuffer(tag.TagID, value);
  hooks_.SendBuffer();
}

void TCamCheckThread::WriteRecordState(TRecordTagValue state) {
  WriteTag(RecordTag, static_cast<double>(state));
}

// The file is announced to FolderManager and the journal only after the camera layer accepted it,
// so a false return leaves the recording's bookkeeping as it was. The caller then decides what the
// record tag shows.
bool TCamCheckThread::BeginFile(const std::string& path) {
  if (!FolderWritable()) return false;
  const bool ok = hooks_.SaveRealData(RealPlayHandle, kSaveType, path);
  if (ok && FolderManager) FolderManager->SetBusyFile(path);
  if (ok) {
    journalFile_ = path;
    journalFileBegan_ = Now();
    Event(pvs::journal::TEventKind::FileBegun, path);
    // Progress is counted from here: the new file has nothing on disk yet.
    savedFragments_ = 0;
    // Restarts the stall clock; otherwise time spent without pictures in the previous file would
    // count against this one.
    lastSaved_ = Now();
    if (SaveStalled) {
      SaveStalled = false;
      WriteRecordState(TRecordTagValue::Recording);
    }
  }
  return ok;
}

// Checks the directory before each new file and makes it again if needed. The slash is cut for the
// system calls, "/a/cam/" becoming "/a/cam", while a lone "/" is kept whole.
bool TCamCheckThread::FolderWritable() {
  // The folder may have been deleted while the server ran: it is made again.
  const std::string folder =
      Folder.size() > 1 && Folder.back() == '/' ? Folder.substr(0, Folder.size() - 1) : Folder;
  if (!IsDirectory(folder)) (void)CreateFolderPath(folder);
  struct stat st {};
  const bool present = ::stat(folder.c_str(), &st) == 0;
  // Creating a file needs both write and search permission on the directory, so the two are asked
  // for together.
  const bool usable = present && S_ISDIR(st.st_mode) && ::access(folder.c_str(), W_OK | X_OK) == 0;
  // errno is that of the call that failed last, stat's or access's.
  const int error = usable ? 0 : (present && !S_ISDIR(st.st_mode) ? ENOTDIR : errno);
  if (error == 0) {
    // Success arms the message again: a later failure is a new run and gets its own line.
    folderFailureLogged_ = false;
    return true;
  }
  if (!folderFailureLogged_) {
    Line(Settings.name + ": папка архива недоступна для записи: " + Folder + ": " +
         std::strerror(error) + ".");
  }
  folderFailureLogged_ = true;
  return false;
}

void TCamCheckThread::Line(const std::string& text) {
  if (OnStatusLine) OnStatusLine(SafeText(text));
}

void TCamCheckThread::Event(pvs::journal::TEventKind kind, const std::string& detail) {
  if (OnEvent) OnEvent(kind, SafeText(detail));
}

// Builds "condition; first = value, second = value" for the journal. The values are those held by
// the list after the last evaluation, so it must be called before the next one; a condition
// without tags gives its text alone.
std::string TCamCheckThread::AlarmReason() const {
  // The condition and the value of every tag it reads, as the check saw them.
  std::string text = conditionText_;
  for (int32_t i = 0; i < TagList->Count(); ++i) {
    const TConditionTag* tag = TagList->GetItem(i);
    text += (i == 0 ? "; " : ", ") + std::string(tag->Info.Name) + " = " +
            pvs::conditions::FormatConditionNumber(tag->Value);
  }
  return text;
}

// Stopping comes before the size is read, so the journal gets the length of the ended file. A
// missing file sets ec instead of throwing and is reported as such. A clock set back would give a
// negative duration, which is raised to 0.
bool TCamCheckThread::EndFile() {
  if (FolderManager) FolderManager->SetBusyFile("");
  const bool ok = hooks_.StopSaveRealData(RealPlayHandle);
  if (!journalFile_.empty()) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(journalFile_, ec);
    const int64_t ms = std::max<int64_t>(MillisecondsBetween(journalFileBegan_, Now()), 0);
    Event(pvs::journal::TEventKind::FileEnded,
          journalFile_ + "; " + std::to_string(ms / 1000) + " с; " +
              (ec ? std::string("файла нет") : std::to_string(bytes) + " байт"));
    // The empty path marks the ending as reported, so a second call cannot journal the same file
    // twice.
    journalFile_.clear();
  }
  return ok;
}

void TCamCheckThread::EndRunningFile() {
  // After a write error the file was already ended in WatchRecording, and the handle has no
  // recording left to stop.
  if (!WriteFailed && !EndFile()) WriteRecordState(TRecordTagValue::Refused);
}

bool TCamCheckThread::NextFile(const std::string& fileName, int32_t part) {
  EndRunningFile();
  // Name and number are stored before the attempt, so after a refusal they describe the file that
  // could not begin. Callers clear FileName themselves where it must not stay.
  FileName = fileName;
  PartNumber = part;
  if (!BeginFile(Folder + ArchivePartPrefix(part) + fileName)) {
    WriteRecordState(TRecordTagValue::Refused);
    Recording = false;
    return false;
  }
  if (WriteFailed) {
    // The new file is the next try after the write error.
    WriteFailed = false;
    AwaitingWrite = true;
  }
  return true;
}

// Turns one probe into a link decision. With ICMP off the camera counts as reachable and the
// handles alone decide; with ICMP on, an empty address counts as unreachable.
void TCamCheckThread::CheckLink(bool forced) {
  bool reachable = false;
  if (Settings.icmp_enabled) {
    if (!IPAddress.empty()) {
      const uint32_t timeoutMs =
          Settings.icmp_timeout > 0 ? static_cast<uint32_t>(Settings.icmp_timeout) : 0;
      reachable = hooks_.Ping(IPAddress, timeoutMs) >= 0;
    }
  } else {
    reachable = true;
  }
  const TDateTime now = Now();
  // The first check that finds the link again tries at once, whatever the pause was.
  if (!reachable) NextConnectTime = now;

  // Nothing changed since the last decision. This also covers a link that is down and stays down,
  // so the host is not asked to disconnect at every check.
  if (reachable == LinkOK && !forced) {
    ICMPRetriesLeft = Settings.ICMPTryCountLimit;
    return;
  }
  // Tolerates short losses. With 3 retries left, three failed probes count down to 0 and return
  // here; the fourth goes on to disconnect. LinkOK stays true meanwhile, so a running recording
  // continues.
  if (ICMPRetriesLeft > 0 && !reachable && !forced) {
    --ICMPRetriesLeft;  // the full count comes back only with an answer
    return;
  }

  // Whatever a failed attempt left behind is tried again once its pause is over; only an
  // address that cannot be used at all is not.
  const bool connected = UserID >= 0 && RealPlayHandle >= 0;
  // The schedule never sets a time more than 15 minutes ahead, so a larger distance can only come
  // from a changed clock, and waiting it out would keep the camera offline.
  const int64_t sinceDue = MillisecondsBetween(NextConnectTime, now);
  const bool due = sinceDue >= 0 || sinceDue < -kLoginRetryMaxMs;  // or the clock went back
  const bool retry = reachable && !connected && !addressRefused_ && due;
  if (forced || retry || (!reachable && (UserID >= 0 || RealPlayHandle >= 0))) {
    const TCamHandles handles = ChangeConnection(reachable);
    // Only an attempt to connect feeds the schedule; a disconnect says nothing about when the next
    // login may succeed.
    if (reachable && OnConnectionChanged) ScheduleConnect(handles, now);
    const bool lost = !reachable || UserID < 0 || RealPlayHandle < 0;
    // Set before the tag is written, because LinkTagValue reads it. A reachable camera whose login
    // or live view failed still counts as lost, which lets later checks pass the early return and
    // retry.
    LinkOK = !lost;
    if (!forced) WriteTag(LinkTag, LinkTagValue());
  }
  ICMPRetriesLeft = Settings.ICMPTryCountLimit;
}

// Doubles from the first pause up to the cap. Ordinary errors give 1 s, 2 s, 4 s, 8 s, 16 s and
// then 30 s (32 s is cut); a refused password gives 1, 2, 4, 8 and then 15 minutes. The loop ends
// at the cap, so a large failure count cannot overflow.
int64_t TCamCheckThread::ConnectRetryPauseMs(uint32_t failures, uint32_t error) {
  const bool login = error == DVR_ERR_PASSWORD;
  const int64_t first = login ? kLoginRetryFirstMs : kConnectRetryFirstMs;
  const int64_t most = login ? kLoginRetryMaxMs : kConnectRetryMaxMs;
  int64_t pause = first;
  for (uint32_t i = 1; i < failures && pause < most; ++i) pause *= 2;
  return std::min(pause, most);
}

// Both handles must be valid to count as success: a login without a live view is a failure and
// lengthens the pause.
void TCamCheckThread::ScheduleConnect(const TCamHandles& result, TDateTime now) {
  if (result.UserID >= 0 && result.RealPlayHandle >= 0) {
    ConnectFailures = 0;
    NextConnectTime = now;
    return;
  }
  // Both handles left "connecting": the address is empty and stays so in this run.
  addressRefused_ = result.UserID == CAM_CONNECTING && result.RealPlayHandle == CAM_CONNECTING;
  ++ConnectFailures;
  NextConnectTime =
      now + std::chrono::milliseconds(ConnectRetryPauseMs(ConnectFailures, result.Error));
}

TCamHandles TCamCheckThread::ChangeConnection(bool connected) {
  TagList->FreeAll();
  if (Recording) {
    // Must run before the callback, because EndFile stops the recording on the handle that the
    // callback may close or replace.
    if (RealPlayHandle >= 0 && !WriteFailed) (void)EndFile();
    Recording = false;
    ForgetWriteFailure();
    if (FolderManager) FolderManager->SetBusyFile("");
    // Nothing records any more: the SCADA must not keep showing "recording".
    WriteRecordState(TRecordTagValue::Idle);
  }
  TCamHandles handles{UserID, RealPlayHandle};
  if (OnConnectionChanged) {
    handles = OnConnectionChanged(Settings.name, connected);
    UserID = handles.UserID;
    RealPlayHandle = handles.RealPlayHandle;
  }
  // All that is known of the stream belonged to the old handle; kept, it would mark the new
  // connection as lost or delay its first message.
  StreamLost = false;
  streamKnown_ = false;
  streamGate_.Clear();
  return handles;
}

// Used when the camera layer gave up on the stream although probes may still answer, so the ICMP
// retries are passed over. Counting starts at one failure: an ordinary error waits 1 s now, and a
// failed attempt after that waits 2 s.
void TCamCheckThread::DropConnection(uint32_t error, TDateTime now) {
  (void)ChangeConnection(false);
  // The view's own last attempt counts as the first failure of the schedule.
  ConnectFailures = 1;
  NextConnectTime = now + std::chrono::milliseconds(ConnectRetryPauseMs(1, error));
  // Besides setting the tag to lost, this makes the next checks see a reachable but unconnected
  // camera and try again once NextConnectTime has come.
  LinkOK = false;
  WriteTag(LinkTag, LinkTagValue());
}

// Reads the stream state of the live view and acts on its changes. The tag and the journal follow
// only the change between up and down, while the status line is offered to the gate at each check
// without a stream.
void TCamCheckThread::WatchStream(TDateTime now) {
  TNetDvrStreamState state{};
  streamKnown_ = RealPlayHandle >= 0 && hooks_.StreamState(RealPlayHandle, state);
  if (!streamKnown_) return;  // the layer cannot tell: the handles are all there is
  stream_ = state;
  if (state.StreamUp != 0) {
    if (StreamLost) {
      StreamLost = false;
      streamGate_.Clear();
      WriteTag(LinkTag, LinkTagValue());
      Event(pvs::journal::TEventKind::StreamRestored, "");
    }
    return;
  }
  state.Reason[sizeof state.Reason - 1] = '\0';
  const std::string reason = state.Reason[0] != '\0' ? state.Reason : "причина неизвестна";
  if (!StreamLost) {
    StreamLost = true;
    WriteTag(LinkTag, LinkTagValue());
    Event(pvs::journal::TEventKind::StreamLost, reason);
  }
  switch (streamGate_.Failed(reason, now)) {
    case TRepeatGate::TVerdict::Write:
      Line(Settings.name + ": нет видеопотока: " + reason + ".");
      break;
    case TRepeatGate::TVerdict::Remind:
      Line(Settings.name + ": видеопотока по-прежнему нет: " + reason +
           "; неудачных попыток: " + std::to_string(state.FailedReopens) + ".");
      break;
    case TRepeatGate::TVerdict::Silent:
      break;
  }
  // Last, because dropping the connection clears StreamLost and the gate; the reason has to be
  // reported before that. The caller must test LinkOK again afterwards.
  if (state.GaveUp != 0) DropConnection(state.LostError, now);
}

int64_t TCamCheckThread::StallBoundMs() const {
  // Two intervals of 8000 ms give a bound of 16000 ms; with 2000 ms the result 4000 is below the
  // fixed 10000, which then applies. The product is formed in 64 bits so that a large interval
  // cannot overflow.
  const int64_t keyFrames = streamKnown_ ? 2 * int64_t{stream_.KeyFrameIntervalMs} : 0;
  return std::max(kSaveStallMs, keyFrames);
}

// Judges progress by the layer's fragment counter: any change restarts the clock, and an unchanged
// count past the bound is reported once. It stays out while a write error is being handled, since
// WatchRecording then decides the record tag.
void TCamCheckThread::WatchSaving(TDateTime now) {
  if (!streamKnown_ || WriteFailed || AwaitingWrite) return;
  if (stream_.SavedFragments != savedFragments_) {
    savedFragments_ = stream_.SavedFragments;
    lastSaved_ = now;
    if (SaveStalled) {
      SaveStalled = false;
      WriteRecordState(TRecordTagValue::Recording);
      Line(Settings.name + ": запись возобновлена.");
      Event(pvs::journal::TEventKind::RecordingResumed, "");
    }
    return;
  }
  const int64_t ms = MillisecondsBetween(lastSaved_, now);
  if (SaveStalled || ms < StallBoundMs()) {
    if (ms < 0) lastSaved_ = now;  // the clock went back: count again from now
    return;
  }
  // The file is left open. If the counter moves again, the same recording goes on and the tag
  // returns to Recording.
  SaveStalled = true;
  WriteRecordState(TRecordTagValue::Refused);
  const std::string why = StreamLost && stream_.Reason[0] != '\0'
                              ? std::string("нет видеопотока: ") + stream_.Reason
                              : std::string("кадры от камеры не поступают");
  Line(Settings.name + ": запись не идёт " + std::to_string(ms / 1000) + " с (" + why +
       "); записанное сохранено.");
  Event(pvs::journal::TEventKind::RecordingFailed, why);
}

void TCamCheckThread::BeginLoop() { LastPurgeTime = Now(); }

void TCamCheckThread::Execute() {
  RunGuarded([this] {
    BeginLoop();
    while (!StopRequested()) Pass();
  });
}

// Keeps errors inside this camera's thread, as an exception leaving a thread function would end
// the whole process. The status callback can throw too, hence the inner try that falls back to
// stderr. A false result keeps ThreadMain from entering the loop after a failed first check.
template <typename F>
bool TCamCheckThread::RunGuarded(F&& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    if (OnStatusLine) {
      try {
        OnStatusLine(Settings.name + ": контроль камеры остановлен из-за ошибки: " + SafeText(e.what()));
      } catch (...) {
        pvs::base::ReportOnStderr(Settings.name, kStoppedLineLost);
      }
    }
  } catch (...) {
    if (OnStatusLine) {
      try {
        OnStatusLine(Settings.name + ": контроль камеры остановлен из-за неизвестной ошибки.");
      } catch (...) {
        pvs::base::ReportOnStderr(Settings.name, kStoppedLineLost);
      }
    }
  }
  return false;
}

void TCamCheckThread::ThreadMain() {
  // Logins and live views opened from this thread end early once this camera is stopped.
  TCameraStopScope stopScope(StopToken());
  if (RunGuarded([this] { FirstCheck(); })) Execute();
  // Stored after the last work of the loop; the release pairs with the acquire in Finished, so a
  // reader that sees true also sees what the worker wrote before.
  finished_.store(true, std::memory_order_release);
}

// The password is replaced wherever it stands in the text, not just inside a URL; the credentials
// of URLs are handled separately afterwards.
std::string TCamCheckThread::SafeText(std::string text) const {
  return RedactUrlCredentials(pvs::base::ReplaceAll(text, Settings.password, "***"));
}

// Recomputes only when LastAlarmTime changed. Example: for 31 March 23:50 the bounds are 31 March
// 00:00 and "32 March", which becomes 1 April 00:00. Calendar fields are used instead of adding 24
// hours because a day with a clock change has 23 or 25.
void TCamCheckThread::UpdateAlarmDay() const {
  if (alarmDayValid_ && alarmDayFor_ == LastAlarmTime) return;
  const TLocalTime t = ToLocalTime(LastAlarmTime);
  alarmDayStart_ = FromLocalTime(t.Year, t.Month, t.Day, 0, 0, 0);
  alarmDayEnd_ = FromLocalTime(t.Year, t.Month, t.Day + 1, 0, 0, 0);  // mktime carries over
  alarmDayFor_ = LastAlarmTime;
  alarmDayValid_ = true;
}

bool TCamCheckThread::SameDayAsLastAlarm(TDateTime now) const {
  UpdateAlarmDay();
  // The end is exclusive, so midnight itself already belongs to the next day. A clock set back to
  // an earlier day also counts as another day.
  return now >= alarmDayStart_ && now < alarmDayEnd_;
}

TDateTime TCamCheckThread::NextDayAfterLastAlarm() const {
  UpdateAlarmDay();
  return alarmDayEnd_;
}

// Finds the earliest moment at which a pass could act. Each timed step in Pass needs its due time
// here as well, otherwise it would fire late after a long sleep.
uint32_t TCamCheckThread::NextPassSleepMs() const {
  using std::chrono::milliseconds;
  if (hooks_.FixedPassSleep) return kPassSleepMs;
  const TDateTime now = Now();
  // A reference in the future means the clock went back: that step is due at once.
  if (LastCheckTime > now || (FolderManager && LastPurgeTime > now)) return kPassSleepMs;
  TDateTime due = LastCheckTime + milliseconds(CheckInterval);
  if (FolderManager) due = std::min(due, LastPurgeTime + milliseconds(kPurgeIntervalMs));
  if (Recording) {
    if (LastAlarmTime > now || FileStartTime > now) return kPassSleepMs;
    if (Settings.saving_time > 0) {
      due = std::min(due, LastAlarmTime + std::chrono::seconds(Settings.saving_time));
    }
    due = std::min(due, NextDayAfterLastAlarm());
    if (PartsByTime()) {
      due = std::min(due, FileStartTime + std::chrono::minutes(Settings.MaxContinuousSavingTime));
    }
  }
  const auto step = milliseconds(kPassSleepMs);
  const auto wait = due - now;
  if (wait <= step) return kPassSleepMs;
  // Rounding up keeps the wake-up on the 5 ms grid and not before the due time: 412 ms become 83
  // steps, 415 ms. The cap at CheckInterval bounds a single sleep even when the due time is
  // further off.
  const int64_t steps = (wait + step - TDateTime::duration(1)) / step;  // rounded up
  const int64_t ms = std::min<int64_t>(steps * kPassSleepMs, std::max(CheckInterval, 5));
  return static_cast<uint32_t>(ms);
}

// The order matters: a stop request during the sleep ends the pass before any work, the purge runs
// even without a link, and recording is driven only after the link was checked.
void TCamCheckThread::Pass() {
  hooks_.Sleep(NextPassSleepMs());
  if (StopRequested()) return;
  // One moment for the whole pass: every step below compares with the same time.
  const TDateTime now = Now();

  if (FolderManager) {
    const int64_t ms = MillisecondsBetween(LastPurgeTime, now);
    // A clock set back must not stall the rhythm until it catches up again.
    if (ms >= kPurgeIntervalMs || ms < 0) {
      const int32_t deleted = FolderManager->Purge();
      if (deleted > 0) {
        Event(pvs::journal::TEventKind::Purge, std::to_string(deleted) + " файл(ов), " +
                                                   std::to_string(FolderManager->PurgedBytes()) +
                                                   " байт");
      }
      if (OnArchivePurged) OnArchivePurged(FolderManager->OldestModifyTimeNs());
      LastPurgeTime = now;
    }
  }

  bool alarm = false;
  bool checked = false;
  {
    const int64_t ms = MillisecondsBetween(LastCheckTime, now);
    if (ms >= CheckInterval || ms < 0) {
      // Set to the present time, not advanced by one interval, so a slow pass is not followed by a
      // burst of overdue checks.
      LastCheckTime = now;
      CheckLink(false);
      // Runs before the link test, so tags and condition get set up even while the camera is away.
      KeepUpWithRuntime();
      if (LinkOK) WatchStream(now);
      // Tested after WatchStream because it may just have dropped the connection. ChangeConnection
      // has then ended the recording already, so nothing below is left to do.
      if (!LinkOK) return;
      alarm = Decoder->Evaluate();
      checked = true;
    }
  }
  if (!LinkOK) return;
  if (checked && Recording) WatchRecording(now);

  if (alarm) {
    if (Recording) {
      // While recording, each alarmed check only moves the hold time forward; no new file begins.
      LastAlarmTime = now;
    } else if (UserID >= 0 || RealPlayHandle >= 0) {
      FileName = NewArchiveFileName(now);
      PartNumber = 0;
      Event(pvs::journal::TEventKind::AlarmBegan, AlarmReason());
      if (BeginFile(Folder + ArchivePartPrefix(0) + FileName)) {
        LastAlarmTime = now;
        FileStartTime = LastAlarmTime;
        Recording = true;
        WriteRecordState(TRecordTagValue::Recording);
      } else {
        // Recording stays false, so the next check that finds the alarm tries again with a fresh
        // name.
        FileName.clear();
        WriteRecordState(TRecordTagValue::Refused);
      }
    }
  }

  // Comes after the alarm step, so an alarm in the same pass extends the recording instead of
  // ending it. With saving_time 30 and the last alarm at 12:00:10, the file ends at the first pass
  // from 12:00:40 on; 0 disables this end.
  if (Recording && Settings.saving_time > 0 &&
      MillisecondsBetween(LastAlarmTime, now) >= int64_t{Settings.saving_time} * 1000) {
    EndRunningFile();
    Recording = false;
    ForgetWriteFailure();
    FileName.clear();
    WriteRecordState(TRecordTagValue::Idle);
    Event(pvs::journal::TEventKind::AlarmEnded, "");
  }

  if (Recording && !SameDayAsLastAlarm(now)) {
    if (!NextFile(NewArchiveFileName(now), 0)) ForgetWriteFailure();
    // Without this the next pass would find the old day again and split once more. It also
    // restarts the hold time: with 60 s and a last alarm at 23:59:40, recording goes on until
    // 00:01:00, not 00:00:40.
    LastAlarmTime = now;
    FileStartTime = LastAlarmTime;
  }

  // After a write error the checks begin the next part; no part ends before it.
  if (!Recording || FileName.empty() || WriteFailed) return;

  // Whole minutes are compared: with a limit of 10, 599999 ms gives 9 and continues, while 600000
  // ms gives 10 and begins the next part. The base name stays the same and only the part number
  // grows.
  if (PartsByTime() &&
      MillisecondsBetween(FileStartTime, now) / 60000 >= Settings.MaxContinuousSavingTime) {
    (void)NextFile(FileName, PartNumber + 1);
    FileStartTime = now;
  }
}

// Runs once per check and handles three situations: the folder vanished, a file is open, or a
// write error left none open.
void TCamCheckThread::WatchRecording(TDateTime now) {
  if (!WriteFailed && !IsDirectory(Folder)) {
    // Deleted under the running file: what follows would go into a file nobody can reach.
    Line(Settings.name + ": папка архива удалена во время записи: " + Folder +
         "; запись продолжается в новом файле.");
    if (!NextFile(FileName, PartNumber + 1)) {
      // NextFile has already switched Recording off. Clearing the name and the error flags lets
      // the next alarm start as a new recording.
      FileName.clear();
      ForgetWriteFailure();
      return;
    }
    FileStartTime = now;
    return;
  }
  if (!WriteFailed) {
    const uint32_t state = hooks_.SaveRealDataState(RealPlayHandle);
    // AwaitingWrite here means that this part was itself a retry. Example: part 3 failed and part
    // 4 was begun but left no file; the number goes back to 3, so the next try is part 4 again and
    // the sequence has no gap.
    if (state == DVR_SAVE_FAILED) {
      // The layer ended the file at its last complete part; this collects it (a frozen disk
      // keeps it without holding the thread for long).
      const std::string path = Folder + ArchivePartPrefix(PartNumber) + FileName;
      (void)EndFile();
      // A part that left no file keeps its number for the next try.
      if (AwaitingWrite && PartNumber > 0 && !FileExists(path)) --PartNumber;
      // Set only after EndFile; from here on the flag keeps the other ending paths from stopping
      // the same recording again.
      WriteFailed = true;
      AwaitingWrite = false;
      WriteRecordState(TRecordTagValue::Refused);
      if (!writeFailureLogged_ && OnStatusLine) {
        OnStatusLine(Settings.name + ": Ошибка записи видеофайла, запись прервана.");
      }
      if (!writeFailureLogged_)
        Event(pvs::journal::TEventKind::RecordingFailed, "ошибка записи видеофайла");
      writeFailureLogged_ = true;
    } else if (AwaitingWrite && state == DVR_SAVE_WRITING) {
      // Only a state of writing at a later check proves that the retry took hold, so the tag
      // returns to Recording here and not when the part began.
      AwaitingWrite = false;
      if (writeFailureLogged_) Event(pvs::journal::TEventKind::RecordingResumed, "");
      writeFailureLogged_ = false;
      WriteRecordState(TRecordTagValue::Recording);
    } else {
      WatchSaving(now);
    }
    return;
  }
  // One try per check: the next part of the same recording, once the disk takes it.
  const int32_t next = PartNumber + 1;
  // A refusal changes neither WriteFailed nor the number, so the same part is tried at the next
  // check.
  if (BeginFile(Folder + ArchivePartPrefix(next) + FileName)) {
    PartNumber = next;
    FileStartTime = now;
    WriteFailed = false;
    AwaitingWrite = true;
  }
}

// Called when a recording ends for good, so that the next one starts with its own messages. The
// folder message has its own flag, which only FolderWritable resets.
void TCamCheckThread::ForgetWriteFailure() {
  WriteFailed = false;
  AwaitingWrite = false;
  writeFailureLogged_ = false;
  SaveStalled = false;
}

std::string TCamCheckThread::CurrentFilePath() const {
  // After a write error no file is open although Recording is still true, so that case gives an
  // empty path as well.
  if (!Recording || FileName.empty() || WriteFailed) return "";
  return Folder + ArchivePartPrefix(PartNumber) + FileName;
}
