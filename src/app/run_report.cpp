/*
 * Words the operator's messages and sends them all through ReportLine, which adds the program name
 * and flushes. ReportStarting reads the settings file itself into a local object, so its summary
 * shows the file and not the state of running cameras. For each enabled camera it asks
 * CameraRefusal, which only builds the text and prints nothing.
 */
#include "run_report.h"

#include <sys/stat.h>

#include <cstdio>

#include "external/scada_runtime/scada_backend.h"
#include "settings/camera_name.h"
#include "settings/settings_file_report.h"

void ReportLine(const std::string& text) {
  std::fprintf(stderr, "pellmar_video_server: %s\n", text.c_str());
  std::fflush(stderr);
}

void ReportStarting(const TAppPaths& paths) {
  TPellmarSettings settings;
  const std::string warning =
      SettingsFileWarning(LoadSettingsReport(paths.SettingsFile(), settings));
  if (!warning.empty()) ReportLine("warning: " + warning);
  const int32_t cameras = settings.Count();
  int32_t enabled = 0;
  for (int32_t i = 0; i < cameras; ++i) enabled += settings.GetItem(i)->enabled ? 1 : 0;
  const THikVisionGeneralSettings& g = settings.General;
  ReportLine(std::string("version ") + PVS_VERSION + " starting: settings " + paths.SettingsFile() +
             ", " + std::to_string(enabled) + " of " + std::to_string(cameras) +
             (cameras == 1 ? " camera" : " cameras") + " enabled, " +
             (g.service_enabled ? "HTTP on port " + std::to_string(g.http_port) : "HTTP off"));
  // A refused camera still counts as enabled in the line above; its warning follows here. Disabled
  // cameras get none, whatever their name.
  for (int32_t i = 0; i < cameras; ++i) {
    const std::string refusal = CameraRefusal(*settings.GetItem(i), i);
    if (settings.GetItem(i)->enabled && !refusal.empty()) ReportLine("warning: " + refusal);
  }
}

std::string CameraRefusal(const THikVisionCAMSettings& camera, int32_t position) {
  const std::string problem = CameraNameProblem(camera.name);
  if (problem.empty()) return {};
  // Positions start at 0 but are shown from 1, so position 1 reads "camera 2".
  return "camera " + std::to_string(position + 1) + " \"" + PrintableCameraName(camera.name) +
         "\" is not started: " + problem;
}

void ReportEnded(const std::string& why) { ReportLine("stopped: " + why); }

void ReportNoRuntime(const TAppPaths& paths) {
  ReportLine("the SCADA runtime does not answer at " + ScadaSocketPath(paths.IniFile()) +
             "; start it first (scada-sim serve), or set its socket in the INI file "
             "([runtime] socket) or in SCADA_SIM_SOCKET");
}

bool FolderExists(const std::string& dir) {
  // No --dir was given, so there is nothing to check.
  if (dir.empty()) return true;
  struct stat st {};
  // stat() follows symbolic links, so a link to a folder passes.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  ReportLine("the folder " + dir + " given with --dir does not exist (or is not a folder)");
  return false;
}
