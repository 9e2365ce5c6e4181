#pragma once
// The steps of the camera connection test, shared by the settings dialog and the
// --test-connection command: initialise the SDK, log in, start the live view, each step
// reported as one log line with the dialog's texts.

#include <cstdint>
#include <functional>
#include <string>

using TTestLogLine = std::function<void(const std::string& line)>;

struct TConnectionTestSession {
  bool Initialised = false;    // this test holds one NET_DVR_Init reference
  int32_t UserID = -1;
  int32_t RealPlayHandle = -1;
};

// Runs the test with the fields as typed (trimmed here as the server's login trims them).
// playWindow is the frame sink of the video panel (0 = none). The password never reaches a
// log line.
TConnectionTestSession RunConnectionTest(const std::string& address, const std::string& user,
                                         const std::string& password, uint32_t playWindow,
                                         const TTestLogLine& log);

// With a second stream configured (CameraSnapshotPath), opens a live view of it for the
// session's login and says how that went; its handle, or -1 (also when none is configured).
// The caller stops it.
int32_t TestSecondStream(const TConnectionTestSession& session, const TTestLogLine& log);

// Stops the live view, logs out and releases this test's SDK reference (only the one it
// took, so the server's cameras keep running). Leaves the session with -1 handles.
void EndConnectionTest(TConnectionTestSession& session);
