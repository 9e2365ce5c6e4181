// --check: loads the settings file of the program's folder and prints what the server
// would run with. Passwords are never printed.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/host_messages.h"
#include "command_registry.h"
#include "conditions/conditions_decoder.h"
#include "conditions/event_info.h"
#include "external/scada_runtime/qeb_runtime.h"
#include "external/scada_runtime/scada_backend.h"
#include "run_report.h"
#include "settings/app_paths.h"
#include "settings/camera_name.h"
#include "settings/ini_file.h"
#include "settings/pellmar_settings.h"
#include "settings/program_values.h"
#include "settings/settings_file_report.h"
#include "settings/stream_transport.h"
#include "settings/xml_data.h"

namespace {

// Prints a dry-run summary of the server's configuration as labelled lines, and turns what it
// finds into an exit code. RunCheck drives it all: it settles the folder, loads the settings and
// the INI values, tries the SCADA runtime once, then passes the loaded data to the Print helpers,
// one block for the general settings and one per camera. The helpers only read and print, so the
// exit code is decided in RunCheck alone. A runtime that does not answer leaves out the condition
// checks but is no failure.
const char* YesNo(bool v) { return v ? "yes" : "no"; }

// Tells a missing password from a set one; the stars are a fixed three, so the output does not
// give away the length.
std::string Secret(const std::string& password) { return password.empty() ? "(none)" : "***"; }

std::string OrNone(const std::string& text) { return text.empty() ? "(none)" : text; }

// One line: line breaks shown as \n so every value stays on its line.
std::string OneLine(const std::string& text) {
  std::string out;
  // A text of a, CR, LF, b comes out as a\r\nb on one line. Backslashes already in the text are
  // not doubled, so the result is for reading, not for converting back.
  for (char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

void PrintField(const char* label, const std::string& value) {
  // Labels are padded to 26 characters, so values line up as long as a label fits; "Archive limit
  // per camera:" takes 25. A longer label is not cut, it pushes its value to the right.
  std::printf("  %-26s %s\n", label, value.c_str());
}

void PrintGeneral(const THikVisionGeneralSettings& g, const TAppPaths& paths) {
  std::printf("General settings:\n");
  PrintField("HTTP service:", g.service_enabled ? "on" : "off");
  PrintField("HTTP port:", std::to_string(g.http_port));
  PrintField("HTTP user:", OrNone(g.http_username));
  PrintField("HTTP password:", Secret(g.http_password));
  // The prefix marks an empty setting, while the folder after it is what ArchiveBaseFolderFor
  // makes of the setting. The parentheses are needed because + binds tighter than ?:.
  PrintField("Archive base folder:", (g.base_folder.empty() ? "(default) " : "") +
                                         ArchiveBaseFolderFor(g.base_folder, paths));
  PrintField("Archive limit per camera:", std::to_string(g.MaxDVRCamSize) + " MB");
  std::string fileLimit = std::to_string(g.MaxVideoFileSize) + " MB";
  // Both bounds are allowed: 50 and 1000 print plain, 49 and 1001 get the note. The stored number
  // is still shown first, and the settings are not altered.
  if (g.MaxVideoFileSize < 50 || g.MaxVideoFileSize > 1000)
    fileLimit += " (outside 50..1000: 50 MB is used)";
  PrintField("Video file limit:", fileLimit);
}

// One block per camera; each line is one PrintField call so a line is easy to add.
void PrintCamera(const THikVisionCAMSettings& cam, int32_t position) {
  // Positions count from 0 in the settings and from 1 in the output, so position 0 prints as
  // Camera 1.
  std::printf("Camera %d: %s\n", position + 1, PrintableCameraName(cam.name).c_str());
  // A bad name does not cut the block short: the other fields still print.
  const std::string problem = CameraNameProblem(cam.name);
  if (!problem.empty())
    std::printf("  Error: the server does not start this camera: %s.\n", problem.c_str());
  PrintField("enabled:", YesNo(cam.enabled));
  PrintField("description:", OneLine(cam.description));
  PrintField("address:", cam.ip_address);
  PrintField("user:", OrNone(cam.user_name));
  PrintField("password:", Secret(cam.password));
  PrintField("ICMP probe:", cam.icmp_enabled
                                ? "on, time-out " + std::to_string(cam.icmp_timeout) + " ms, " +
                                      std::to_string(cam.ICMPTryCountLimit) + " tries"
                                : std::string("off"));
  PrintField("link state tag:", OrNone(cam.CheckConnectionTagName));
  PrintField("record state tag:", OrNone(cam.RecordStateTagName));
  PrintField("snapshots over HTTP:", cam.http_enabled
                                         ? "yes, " + std::to_string(cam.shapshot_width) + "x" +
                                               std::to_string(cam.shapshot_height)
                                         : std::string("no"));
  PrintField("save_data:", YesNo(cam.save_data));
  PrintField("saving time:", std::to_string(cam.saving_time) + " s");
  PrintField("max continuous saving:", std::to_string(cam.MaxContinuousSavingTime) + " min");
  PrintField("stored event:", OneLine(cam.conditions));
}

// The values of one block (camera index, -1 for the general settings) that a save from the
// settings dialogs would not keep as they are; the values themselves are not shown.
void PrintUnsavable(const std::vector<TUnsavableValue>& changes, int32_t camera) {
  for (const TUnsavableValue& v : changes) {
    if (v.Camera != camera) continue;
    std::printf("  Warning: saving the settings would change %s: %s.\n", v.Key.c_str(),
                ValueChangeText(v.Changes).c_str());
  }
}

// The condition text the camera's check thread evaluates, and what checking it gives when
// the runtime answers.
void PrintCondition(const THikVisionCAMSettings& cam, bool runtimeAnswers) {
  TEventInfoClass info;
  // Trimmed before the test below, so a text of blanks alone counts as no condition.
  const std::string stored = XmlTrim(cam.conditions);
  // "False" (or nothing) is the stored form of "no condition"; anything else must read whole.
  if (!stored.empty() && stored != "False" && !TEventInfoClass::ReadsBackWhole(stored)) {
    std::printf(
        "  Warning: the stored event description cannot be read, so this camera never "
        "records; set its condition again in the condition editor (an identifier holding "
        "\", > or & damages it).\n");
  }
  // Loaded even after the warning above, so the printed condition shows what the decoder made of
  // the damaged text.
  info.LoadFromString(stored);
  const std::string text = XmlTrim(info.GetConditionText());
  std::printf("  condition: %s\n", OneLine(text).c_str());
  if (!runtimeAnswers) return;
  TCondictionItem item;
  // Zero means the check went through and the decoder holds a result; any other value leads to the
  // item's own error code and text.
  if (item.Check(text) == 0) {
    const std::string& result = item.Decoder().ResultText();
    std::printf("  condition check: %s\n", result.empty() ? "(empty, never holds)" : result.c_str());
  } else {
    std::printf("  condition check: %d %s\n", item.ErrorCode(), OneLine(item.ErrorText()).c_str());
  }
}

int RunCheck(const TCommandContext& ctx) {
  if (!FolderExists(ctx.dir)) return kExitUsage;
  // Without a folder on the command line, the one holding the executable is used. The settings and
  // INI paths below both come from this object.
  const TAppPaths paths(ctx.dir.empty() ? TAppPaths::FolderOf(ctx.executablePath) : ctx.dir);
  const std::string file = paths.SettingsFile();
  TPellmarSettings settings;

  std::printf("Folder: %s\n", paths.Folder().c_str());
  const TSettingsFileReport report = LoadSettingsReport(file, settings);
  // Missing and Damaged carry on with whatever the settings object now holds; Unreadable and
  // TooLarge end the run before any settings are printed.
  switch (report.State) {
    case TSettingsFileState::Missing:
      std::printf("No settings file %s: the defaults apply.\n", file.c_str());
      break;
    case TSettingsFileState::Unreadable:
      ReportLine("cannot read the settings file " + file);
      return kExitUsage;
    case TSettingsFileState::TooLarge:
      ReportLine(SettingsFileWarning(report));
      return kExitUsage;
    case TSettingsFileState::Damaged:
      std::printf("Settings file: %s\nWarning: %s.\n", file.c_str(),
                  SettingsFileWarning(report).c_str());
      break;
    case TSettingsFileState::Complete:
      std::printf("Settings file: %s\n", file.c_str());
      break;
  }

  const TIniFile ini(paths.IniFile());
  const uint16_t waitMs = LoadSnapshotWaitingInterval(ini);
  std::printf("INI file: %s%s\n", paths.IniFile().c_str(),
              ini.Exists() ? "" : " (none, defaults apply)");
  std::printf("Snapshot waiting interval: %u ms\n", static_cast<unsigned>(waitMs));
  const TRtspTransportIni transport = ReadRtspTransport(ini);
  std::printf("Camera stream transport: %s, RTP/UDP client ports %u-%u\n",
              RtspTransportName(transport.settings.transport),
              static_cast<unsigned>(transport.settings.udpPortFirst),
              static_cast<unsigned>(transport.settings.udpPortLast));
  for (const std::string& warning : transport.warnings)
    std::printf("Warning: %s.\n", warning.c_str());
  std::printf("\n");

  // Worked out once for the whole settings object; the blocks below pick their entries by camera
  // index, with -1 for the general settings.
  const std::vector<TUnsavableValue> unsavable = ValuesChangedBySave(settings);
  PrintGeneral(settings.General, paths);
  PrintUnsavable(unsavable, -1);
  std::printf("\nCameras: %d\n", settings.Count());
  TScadaSocketOptions scada;
  scada.Path = ScadaSocketPath(paths.IniFile());
  // The backend has to be in place before the connect call below, which goes through it.
  SetScadaRuntimeBackend(MakeSocketScadaRuntime(scada));
  const bool runtimeAnswers =
      QEB_KelvaroConnect(MakeRuntimeConnectInfo(0, static_cast<uint32_t>(getpid()), WM_HOST_COMMAND,
                                                ctx.executablePath.c_str())) >= 0;
  std::printf("SCADA runtime: %s\n",
              runtimeAnswers ? "answers" : "does not answer (conditions are not checked)");
  for (int32_t i = 0; i < settings.Count(); ++i) {
    std::printf("\n");
    PrintCamera(*settings.GetItem(i), i);
    PrintUnsavable(unsavable, i);
    PrintCondition(*settings.GetItem(i), runtimeAnswers);
  }
  // Comes after the camera loop because PrintCondition needs the connection, and only when
  // connecting succeeded.
  if (runtimeAnswers) QEB_KelvaroDisconnect();
  // A name the server refuses would leave a camera unwatched: a usage error, as above.
  int code = kExitOk;
  // A separate pass, so refusals come after the full summary and none hides another. With three
  // cameras and the second refused, all three blocks print, one refusal is reported, and the
  // result is kExitUsage.
  for (int32_t i = 0; i < settings.Count(); ++i) {
    const std::string refusal = CameraRefusal(*settings.GetItem(i), i);
    if (refusal.empty()) continue;
    ReportLine(refusal);
    code = kExitUsage;
  }
  return code;
}

// Nothing calls RunCheck by name: this static object hands its address to the command registry
// while the program starts, before main runs.
TRegisterCommand reg({"--check", "--check", "print the settings summary", 0, &RunCheck, 10});

}  // namespace
