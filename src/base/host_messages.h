#pragma once
// Window messages that reach the server window from outside (the SCADA runtime, the tray,
// the camera layer). A window (or the headless loop) registers a poster under a handle
// number; the layers post to that handle and the poster queues the call to the window
// thread. Posting never waits for the handler.

#include <cstdint>
#include <functional>

constexpr uint32_t WM_HOST_COMMAND = 1246;  // 0x4DE, from the SCADA runtime
constexpr uint32_t WM_TRAY_ICON = 1247;     // 0x4DF, from the tray icon
constexpr uint32_t WM_DVR_MESSAGE = 1690;   // 0x69A, from the camera layer

using THostMessagePoster = std::function<void(uint32_t msg, uintptr_t wParam, intptr_t lParam)>;

// Registers a poster and returns its window handle (never 0). Thread-safe.
uint32_t RegisterHostWindow(THostMessagePoster poster);
// After this returns no poster call for that handle is running or will start.
void UnregisterHostWindow(uint32_t handle);
// Queues a message to the window with that handle; false when no such window exists.
bool PostHostMessage(uint32_t handle, uint32_t msg, uintptr_t wParam, intptr_t lParam);
