#pragma once
// A camera check thread wired to a fake world: a clock that the loop's own sleep advances,
// a probe that answers as the test says, a camera layer and tag writes that land in one
// ordered log, and an in-process SCADA runtime holding the alarm tag ALARM.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conditions/event_info.h"
#include "external/scada_runtime/fake_scada_runtime.h"
#include "monitor/cam_check_thread.h"
#include "settings/program_values.h"

inline std::string ConditionElement(const std::string& text) {
  TEventInfoClass info;
  info.EventType = etUserDefine;
  info.DataStr = text;
  return info.SaveToString();
}

class CheckThreadFixture : public ::testing::Test {
 public:
  static constexpr int64_t kLinkTagID = 0x100000101;
  static constexpr int64_t kRecordTagID = 0x100000102;

  void SetUp() override {
    char pattern[] = "/tmp/pvs_check_XXXXXX";
    Base = ::mkdtemp(pattern);
    Base += "/";
    SetArchiveBaseFolder(Base);
    ArchiveSizeLimit = 5120;
    Runtime = std::make_shared<TFakeScadaRuntime>();
    Runtime->AddTag("ALARM", 0);
    PreviousRuntime = SetScadaRuntimeBackend(Runtime);

    Camera.name = "Cam";
    Camera.ip_address = " 127.0.0.9 ";
    Camera.CheckConnectionTagName = "LINK";
    Camera.RecordStateTagName = "REC";
    Camera.conditions = ConditionElement("ALARM > 0");
    Clock = FromLocalTime(2024, 3, 3, 9, 5, 7);
  }

  void TearDown() override {
    Thread.reset();
    SetScadaRuntimeBackend(PreviousRuntime);
    std::error_code ec;
    std::filesystem::remove_all(Base, ec);
  }

  // A fresh thread and log over the same folder and runtime, for loops over cases.
  void Reset() {
    Thread.reset();
    Log.clear();
    TagLookups.clear();
    StatusLines.clear();
    SaveHandles.clear();
    SaveTypes.clear();
    Clock = FromLocalTime(2024, 3, 3, 9, 5, 7);
    SetAlarm(false);
  }

  TCamCheckHooks Hooks() {
    TCamCheckHooks h;
    h.Now = [this] { return Clock; };
    h.Sleep = [this](uint32_t ms) { Clock += std::chrono::milliseconds(ms); };
    h.Ping = [this](const std::string& address, uint32_t timeoutMs) {
      Log.push_back("ping");
      LastPingAddress = address;
      LastPingTimeout = timeoutMs;
      return Answers ? 1 : -1;
    };
    h.SaveRealData = [this](int32_t handle, uint32_t type, const std::string& path) {
      Log.push_back("save " + Relative(path));
      SaveHandles.push_back(handle);
      SaveTypes.push_back(type);
      if (OnSave) OnSave(path);
      return SaveOk;
    };
    h.StopSaveRealData = [this](int32_t) {
      Log.push_back("stop");
      return StopOk;
    };
    h.SaveRealDataState = [this](int32_t) { return SaveState; };
    h.StreamState = [this](int32_t, TNetDvrStreamState& state) {
      state = Stream;
      return StreamKnown;
    };
    h.GetTagInfoByName = [this](const std::string& name, TTagInfoRecord& record) {
      TagLookups.push_back(name);
      if (TagLookupFailure != 0) return TagLookupFailure;
      if (name == "LINK") record.TagID = kLinkTagID;
      else if (name == "REC") record.TagID = kRecordTagID;
      else return QEB_ERR_NO_SUCH_TAG;
      return QEB_OK;
    };
    h.ValueToBuffer = [this](int64_t id, double value) {
      const char* tag = id == kLinkTagID ? "LINK=" : (id == kRecordTagID ? "REC=" : "?=");
      Log.push_back(tag + std::to_string(static_cast<int>(value)));
    };
    h.SendBuffer = [this] { Log.push_back("send"); };
    h.RuntimeGeneration = [this] { return Generation; };
    h.ManualDrive = true;
    h.FixedPassSleep = FixedPasses;
    return h;
  }

  // Create, Configure, callback, StartChecking, as the host does; the loop then runs only
  // when the test calls RunFor.
  void Start() {
    Thread = TCamCheckThread::Create(Hooks());
    Thread->Configure(Camera);
    Thread->OnConnectionChanged = [this](const std::string& name, bool connected) {
      Log.push_back(std::string("connect ") + (connected ? "1" : "0"));
      LastConnectName = name;
      if (Connector) return Connector(connected);
      return connected ? Connect : TCamHandles{CAM_NOT_CONNECTED, CAM_NOT_CONNECTED};
    };
    Thread->OnStatusLine = [this](const std::string& line) { StatusLines.push_back(line); };
    Thread->StartChecking();
    Thread->BeginLoop();
  }

  // The passes of the loop that end within the next ms; then the clock stands at the end.
  void RunFor(int64_t ms) {
    const TDateTime end = Clock + std::chrono::milliseconds(ms);
    while (Clock + std::chrono::milliseconds(Thread->NextPassSleepMs()) <= end) Thread->Pass();
    Clock = end;
  }
  // Until the next link check has happened (checks are 1000 ms apart).
  void NextCheck() { RunFor(1000); }

  void SetAlarm(bool on) { ASSERT_TRUE(Runtime->SetValue("ALARM", on ? 1 : 0)); }

  std::string Relative(const std::string& path) const {
    return path.compare(0, Base.size(), Base) == 0 ? path.substr(Base.size()) : path;
  }

  std::string Base;
  std::shared_ptr<TFakeScadaRuntime> Runtime;
  std::shared_ptr<TScadaRuntimeBackend> PreviousRuntime;
  THikVisionCAMSettings Camera;
  TDateTime Clock;
  bool FixedPasses = false;  // every pass 5 ms, no idle stretch skipped
  bool Answers = true;
  TCamHandles Connect{5, 6};
  std::function<TCamHandles(bool connected)> Connector;  // when set, answers the callback
  bool SaveOk = true;
  bool StopOk = true;
  uint32_t SaveState = 2;  // DVR_SAVE_WRITING
  bool StreamKnown = false;  // the layer tells what the stream does (Stream)
  TNetDvrStreamState Stream = [] {
    TNetDvrStreamState s{};
    s.StreamUp = 1;
    return s;
  }();
  std::function<void(const std::string&)> OnSave;
  std::vector<std::string> Log;
  int TagLookupFailure = 0;              // what lookups of LINK and REC return when not 0
  std::vector<std::string> TagLookups;   // names asked for, LINK and REC
  uint64_t Generation = 7;               // the runtime link's generation
  std::vector<std::string> StatusLines;
  std::vector<int32_t> SaveHandles;
  std::vector<uint32_t> SaveTypes;
  std::string LastPingAddress;
  uint32_t LastPingTimeout = 0;
  std::string LastConnectName;
  std::unique_ptr<TCamCheckThread> Thread;
};

inline std::vector<std::string> Repeat(const std::string& entry, int n) {
  return std::vector<std::string>(static_cast<size_t>(n), entry);
}

inline std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
