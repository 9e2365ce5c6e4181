#pragma once
// Texts of the event codes the camera layer posts with WM_DVR_MESSAGE.

#include <cstdint>

// The text for an event code; "Unknown code!" for a code without an entry.
const char* DVRMessageText(uintptr_t code);
