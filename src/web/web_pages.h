#pragma once
// The pages of the browser interface, whole (styles and scripts inline: nothing is
// fetched from elsewhere). Names and descriptions are escaped here; the scripts fill in
// states, pictures and recordings from the JSON API with text, never with markup.

#include <string>
#include <vector>

#include "web/web_service.h"

struct TWebTile {
  std::string Name;
  std::string Description;
  TWebCameraState State;
};

std::string WallPage(const std::vector<TWebTile>& cameras);
std::string CameraPage(const TWebTile& camera);
// The event journal with filters; cameras: the names offered in the camera filter.
std::string EventsPage(const std::vector<std::string>& cameras);

// Russian texts of the states, as the pages show them.
const char* LinkStateText(const std::string& link);
const char* RecordingStateText(const std::string& recording);
