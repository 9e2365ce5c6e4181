/*
 * Walks through the camera calls in order, initialisation, login, live view, and ends at the first
 * that fails, logging the outcome of each. The session records how far the run got, and
 * EndConnectionTest undoes just those steps in reverse, so it has to follow failed runs too.
 * TestSecondStream borrows the login in between and keeps its handle out of the session.
 */
#include "external/camera_sdk/connection_test.h"

#include "base/text.h"
#include "camera/stream_address.h"
#include "external/camera_sdk/camera_backend.h"
#include "external/camera_sdk/hcnetsdk.h"

namespace {

// Why the last call failed, with its number: what an operator needs to fix it.
std::string ReasonLine() {
  // The last error is kept per thread, so this has to run on the thread of the failed call, before
  // another camera call can replace it.
  int32_t code = 0;
  const std::string text = NET_DVR_GetErrorMsg(&code);
  return "Причина: " + text + " (код " + std::to_string(code) + ").";
}

}  // namespace

TConnectionTestSession RunConnectionTest(const std::string& address, const std::string& user,
                                         const std::string& password, uint32_t playWindow,
                                         const TTestLogLine& log) {
  TConnectionTestSession session;
  const std::string addr = pvs::base::Trim(address);
  const std::string name = pvs::base::Trim(user);
  const std::string pass = pvs::base::Trim(password);
  // Only a log line: the run goes on with the empty address and the login decides.
  if (addr.empty()) log("Invalid IP address.");
  if (!NET_DVR_Init()) {
    log("Ошибка инициализации библиотеки HickVision.");
    return session;
  }
  session.Initialised = true;
  log("Библиотека HickVision инициализирована.");
  // Without the user part: the address is shown, the credentials never.
  if (ValidCameraHost(addr))
    log("Адрес видеопотока: " + StreamUrl(addr, "", "", CameraStreamPort(), CameraStreamPath()) +
        ".");
  session.UserID = NET_DVR_Login(addr.c_str(), 8000, name.c_str(), pass.c_str(), nullptr);
  if (session.UserID == -1) {
    log("NET_DVR_Login failure.");
    log(ReasonLine());
    return session;
  }
  log("NET_DVR_Login OK.");
  if (session.UserID >= 0) {
    TNetDvrClientInfo info{1, 0, playWindow, 0};
    session.RealPlayHandle = NET_DVR_RealPlay(session.UserID, &info);
    if (session.RealPlayHandle == -1) {
      log("NET_DVR_RealPlay failure. Code = " + std::to_string(NET_DVR_GetLastError()));
      log(ReasonLine());
    } else {
      log("NET_DVR_RealPlay OK.");
      TNetDvrStreamState state{};
      // No line appears when the state cannot be read or the transport is still 0; 2 is reported
      // as UDP, other values as TCP.
      if (NET_DVR_GetRealPlayStreamState(session.RealPlayHandle, &state) && state.Transport != 0)
        log(std::string("Транспорт видеопотока: RTP через ") +
            (state.Transport == 2 ? "UDP." : "TCP."));
    }
  }
  return session;
}

int32_t TestSecondStream(const TConnectionTestSession& session, const TTestLogLine& log) {
  const std::string path = CameraSnapshotPath();
  // Nothing was tried in this case, so nothing is logged.
  if (path.empty() || session.UserID < 0) return -1;
  // The same request as for the main view, but with the second-stream link and 0 in place of the
  // window.
  TNetDvrClientInfo info{1, DVR_LINK_SECOND_STREAM, 0, 0};
  const int32_t handle = NET_DVR_RealPlay(session.UserID, &info);
  const std::string stream = "Второй поток (" + path + "): ";
  if (handle < 0) {
    log(stream + "NET_DVR_RealPlay failure. Code = " + std::to_string(NET_DVR_GetLastError()));
    log(ReasonLine());
  } else {
    log(stream + "NET_DVR_RealPlay OK.");
  }
  return handle;
}

void EndConnectionTest(TConnectionTestSession& session) {
  // The view goes before the login it belongs to, and the SDK reference last.
  if (session.RealPlayHandle >= 0) NET_DVR_StopRealPlay(session.RealPlayHandle);
  if (session.UserID >= 0) NET_DVR_Logout(session.UserID);
  // A test whose Init failed holds no reference: releasing one would take it from the server.
  if (session.Initialised) NET_DVR_Cleanup();
  // The reset makes a second call do nothing, so handles are not closed twice.
  session = TConnectionTestSession{};
}
