#pragma once
// The settings button of the server window: edit a fresh copy of the settings file in the
// server settings dialog, save it, and tell the user that a restart applies it. The
// running server keeps its own settings.

#include <string>

class QWidget;

void RunSettingsButton(QWidget* parent, const std::string& settingsFile);
