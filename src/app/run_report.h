#pragma once
// What the program tells the operator on standard error: one line at start-up, one when it
// ends and why, and a plain reason with every failure. Never into the status log, whose
// lines are its own.

#include <string>

#include "settings/app_paths.h"
#include "settings/pellmar_settings.h"

// Exit codes of the program (also in --help and the README).
constexpr int kExitOk = 0;               // orderly end
constexpr int kExitNoRuntime = 1;        // the SCADA runtime does not answer
constexpr int kExitUsage = 2;            // bad usage, missing folder, no display, rejected condition
constexpr int kExitCameraTestFailed = 3; // --test-connection: no live view or no picture

// "pellmar_video_server: <text>" on standard error, flushed.
void ReportLine(const std::string& text);
// Once the runtime has accepted the connection, before the cameras are started: a warning
// when the settings file is missing or damaged, then version, folder, cameras enabled and
// the HTTP port or off, as the settings file gives them.
void ReportStarting(const TAppPaths& paths);
void ReportEnded(const std::string& why);
// "" when the server starts the camera at 0-based position (if enabled), else why not:
// "camera 2 \"../x\" is not started: <rule>", the name printed safely.
std::string CameraRefusal(const THikVisionCAMSettings& camera, int32_t position);
// The runtime refused or did not answer: where it was looked for and what to do.
void ReportNoRuntime(const TAppPaths& paths);
// False (after saying so) when a --dir folder was given and does not exist.
bool FolderExists(const std::string& dir);
