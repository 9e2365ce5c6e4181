#include "external/camera_sdk/camera_backend.h"

namespace {

// Placeholder until the FFmpeg reader lands: refuses to start, so nothing pretends to work.
class TUnavailableBackend : public TCameraBackend {
 public:
  bool Startup(TCameraEventReport, uint32_t& error) override {
    error = DVR_ERR_NOT_SUPPORTED;
    return false;
  }
  void Shutdown() override {}
  void SetRecordFileSize(uint64_t) override {}
  int32_t Login(const std::string&, const std::string&, const std::string&, uint32_t& e) override {
    e = DVR_ERR_NOT_SUPPORTED;
    return -1;
  }
  bool Logout(int32_t, uint32_t& e) override { return (e = DVR_ERR_NOT_SUPPORTED, false); }
  int32_t RealPlay(int32_t, int32_t, uint32_t, uint32_t& e) override {
    e = DVR_ERR_NOT_SUPPORTED;
    return -1;
  }
  bool StopRealPlay(int32_t, uint32_t& e) override { return (e = DVR_ERR_NOT_SUPPORTED, false); }
  bool CapturePicture(int32_t, const std::string&, uint32_t& e) override {
    return (e = DVR_ERR_NOT_SUPPORTED, false);
  }
  bool SaveRealData(int32_t, const std::string&, uint32_t& e) override {
    return (e = DVR_ERR_NOT_SUPPORTED, false);
  }
  bool StopSaveRealData(int32_t, uint32_t& e) override { return (e = DVR_ERR_NOT_SUPPORTED, false); }
};

}  // namespace

std::shared_ptr<TCameraBackend> MakeRtspCameraBackend() {
  return std::make_shared<TUnavailableBackend>();
}
