#pragma once
// Recording backends of the two layers for the host's tests: every call the server makes
// lands in one shared sequence, so start-up and shutdown order can be read off it.

#include <gtest/gtest.h>
#include <deque>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "external/camera_sdk/camera_backend.h"
#include "external/camera_sdk/hcnetsdk.h"
#include "external/scada_runtime/scada_backend.h"
#include "settings/pellmar_settings.h"

class TCallSequence {
 public:
  void Add(std::string call) {
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    calls_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
};

// Cameras are addresses; logins get handles 1000, 1001..., live views 2000, 2001...
class TRecordingCamera : public TCameraBackend {
 public:
  explicit TRecordingCamera(TCallSequence& seq) : seq_(seq) {}

  uint32_t startupError = 0;                     // != 0: NET_DVR_Init fails with it
  std::map<std::string, uint32_t> loginError;    // address -> error of its logins
  std::set<std::string> throwingLogin;           // address -> Login throws
  uint32_t realPlayError = 0;                    // != 0: every live view fails with it
  uint64_t recordFileSize = 0;
  // Runs at the start of every login, outside any lock of this fake (set before the
  // logins begin); false fails the login with DVR_ERR_CONNECT.
  std::function<bool(const std::string& address)> loginGate;
  // Runs at the start of every capture, outside any lock of this fake.
  std::function<void()> captureGate;
  // Live view handle -> DVR_SAVE_... its recording reports; others: the layer cannot tell.
  std::map<int32_t, uint32_t> saveState;
  // The shutdown's CloseRecordings and JoinRecordings go into the sequence too.
  bool recordCloses = false;

  bool Startup(TCameraEventReport report, uint32_t& error) override {
    seq_.Add("Init");
    reportEvent = std::move(report);
    error = startupError;
    return startupError == 0;
  }
  void Shutdown() override { seq_.Add("Cleanup"); }
  void SetRecordFileSize(uint64_t bytes) override {
    recordFileSize = bytes;
    // The layer clears the size when it starts; only what the server hands over counts.
    if (bytes != 0) seq_.Add("FileSize " + std::to_string(bytes));
  }
  int32_t Login(const std::string& address, const std::string& user, const std::string& password,
                uint32_t& error) override {
    if (loginGate && !loginGate(address)) {
      seq_.Add("Login " + address + " " + user + " failed");
      error = DVR_ERR_CONNECT;
      return -1;
    }
    // The password goes into its own field so that a test can compare it without it
    // ever standing in the sequence.
    std::lock_guard<std::mutex> g(lock_);
    seq_.Add("Login " + address + " " + user);
    lastPassword = password;
    if (throwingLogin.count(address)) throw std::runtime_error("login blew up");
    auto it = loginError.find(address);
    if (it != loginError.end()) {
      error = it->second;
      return -1;
    }
    return nextLogin_++;
  }
  bool Logout(int32_t userId, uint32_t&) override {
    seq_.Add("Logout " + std::to_string(userId));
    return true;
  }
  int32_t RealPlay(int32_t userId, int32_t channel, uint32_t playWindow, uint32_t& error) override {
    seq_.Add("RealPlay " + std::to_string(userId) + " ch" + std::to_string(channel) + " w" +
             std::to_string(playWindow));
    if (realPlayError) {
      error = realPlayError;
      return -1;
    }
    std::lock_guard<std::mutex> g(lock_);
    return nextView_++;
  }
  bool StopRealPlay(int32_t handle, uint32_t&) override {
    seq_.Add("StopRealPlay " + std::to_string(handle));
    return true;
  }
  bool CapturePicture(int32_t, const std::string&, uint32_t& error) override {
    if (captureGate) captureGate();
    error = DVR_ERR_NOT_SUPPORTED;
    return false;
  }
  bool SaveRealData(int32_t handle, const std::string&, uint32_t&) override {
    seq_.Add("SaveRealData " + std::to_string(handle));
    return true;
  }
  bool StopSaveRealData(int32_t handle, uint32_t&) override {
    seq_.Add("StopSaveRealData " + std::to_string(handle));
    return true;
  }
  void CloseRecordings() override {
    if (recordCloses) seq_.Add("CloseRecordings");
  }
  bool JoinRecordings(int) override {
    if (recordCloses) seq_.Add("JoinRecordings");
    return true;
  }

  bool GetSaveRealDataState(int32_t handle, uint32_t& state, uint32_t& error) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = saveState.find(handle);
      if (it != saveState.end()) {
        state = it->second;
        return true;
      }
    }
    return TCameraBackend::GetSaveRealDataState(handle, state, error);
  }

  bool GetStreamState(int32_t handle, TNetDvrStreamState& state, uint32_t& error) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = streamState.find(handle);
      if (it != streamState.end()) {
        state = it->second;
        return true;
      }
    }
    return TCameraBackend::GetStreamState(handle, state, error);
  }

  std::string lastPassword;
  TCameraEventReport reportEvent;  // as the backend reports a dropped stream
  // Live view handle -> what its stream does; others: the layer cannot tell. Set before
  // the threads that read it run.
  std::map<int32_t, TNetDvrStreamState> streamState;

 private:
  TCallSequence& seq_;
  std::mutex lock_;
  int32_t nextLogin_ = 1000;
  int32_t nextView_ = 2000;
};

// Tags named "L<n>" exist with identifier 100 + n; nothing else does.
class TRecordingRuntime : public TScadaRuntimeBackend {
 public:
  explicit TRecordingRuntime(TCallSequence& seq) : seq_(seq) {}
  int connectResult = 0;
  std::deque<int> firstConnectResults;  // given out before connectResult
  TRuntimeConnectInfo lastInfo{};

  int Connect(const TRuntimeConnectInfo& info) override {
    seq_.Add("Connect");
    lastInfo = info;
    if (firstConnectResults.empty()) return connectResult;
    const int result = firstConnectResults.front();
    firstConnectResults.pop_front();
    return result;
  }
  void Disconnect() override { seq_.Add("Disconnect"); }
  int GetTagInfo(const std::string& name, TTagInfoRecord& record) override {
    seq_.Add("TagInfo " + name);
    if (name.size() < 2 || name[0] != 'L') return QEB_ERR_NO_SUCH_TAG;
    record.TagID = 100 + std::stoi(name.substr(1));
    return 0;
  }
  int GetTagValue(int32_t, TTagValueRecord&) override { return QEB_ERR_NO_SUCH_TAG; }
  int WriteValues(const std::vector<TScadaTagWrite>& writes) override {
    std::string s = "Send";
    for (const auto& w : writes)
      s += " " + std::to_string(w.TagID) + "=" + std::to_string(static_cast<int>(w.Value));
    seq_.Add(s);
    return 0;
  }
  int ListTags(std::vector<std::string>& names) override {
    names.clear();
    return 0;
  }
  void SetLinkListener(std::function<void(bool up)> listener) override {
    linkListener = std::move(listener);
  }
  std::function<void(bool up)> linkListener;  // what the server listens with

 private:
  TCallSequence& seq_;
};

// A camera record for a settings file written by a test.
inline THikVisionCAMSettings TestCamera(const std::string& name, const std::string& address) {
  THikVisionCAMSettings c;
  SetCAMDefaults(c);
  c.name = name;
  c.ip_address = address;
  c.user_name = "admin";
  c.password = "s3cret-pw";
  return c;
}

// Base of the host's fixtures: a fresh folder and both recording layers installed.
// Derived fixtures release their server or window before RemoveFakeLayers().
class TFakeLayersTest : public ::testing::Test {
 protected:
  void InstallFakeLayers(const char* folderPrefix) {
    std::string tmpl = std::string("/tmp/") + folderPrefix + "-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    camera_ = std::make_shared<TRecordingCamera>(seq_);
    runtime_ = std::make_shared<TRecordingRuntime>(seq_);
    ASSERT_TRUE(SetCameraBackend(camera_));
    SetScadaRuntimeBackend(runtime_);
  }
  void RemoveFakeLayers() {
    while (NET_DVR_Cleanup()) {
    }
    SetCameraBackend(nullptr);
    SetScadaRuntimeBackend(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  TCallSequence seq_;
  std::shared_ptr<TRecordingCamera> camera_;
  std::shared_ptr<TRecordingRuntime> runtime_;
};
