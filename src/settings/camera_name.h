#pragma once
// A camera's name is also the name of its archive folder under the archive base folder, so
// a name that is not exactly one folder name (".." or one holding a '/') would put that
// camera's recordings, and the deletions that keep them under their limit, somewhere else
// on the disk. The server does not start a camera whose name breaks the rule; --check says so.

#include <cstddef>
#include <string>

#include "settings/pellmar_settings.h"

constexpr size_t kMaxCameraNameCharacters = 100;

// "" when name can be a camera's name, else the rule it breaks in a few Russian words.
// Refused: empty, "." and "..", '/' or '\', a control character (codes below 32 and 127),
// more than kMaxCameraNameCharacters UTF-8 characters.
std::string CameraNameProblem(const std::string& name);

// name fit for one line of a log: control characters as \xNN, '\' doubled, and whatever
// follows the first kMaxCameraNameCharacters characters replaced by "…".
std::string PrintableCameraName(const std::string& name);

// The server runs this camera: enabled, and its name passes CameraNameProblem.
bool CameraRuns(const THikVisionCAMSettings& camera);

// baseFolder (ending with '/') + name + "/", or "" when CameraNameProblem refuses name.
std::string CameraArchiveFolder(const std::string& baseFolder, const std::string& name);
