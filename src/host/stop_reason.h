#pragma once
// Why the server stops, told twice: in English on standard error, where the run report's
// "stopped: ..." line is read by scripts and service logs, and in Russian in the event
// journal, where the operator reads it beside the rest of the interface.

#include <string>

struct TStopReason {
  std::string Report;   // "SIGTERM", "the SCADA runtime asked to close (code 2)"
  std::string Journal;  // "сигнал SIGTERM", "среда исполнения SCADA потребовала закрыться (код 2)"
};

// SIGTERM or SIGINT; empty texts for other numbers.
TStopReason StopReasonSignal(int sig);
// The runtime's close request (wParam 2 or 3 of its host command).
TStopReason StopReasonRuntimeClose(int code);
TStopReason StopReasonUnloadPressed();
TStopReason StopReasonWindowClosed();
// The headless loop ended without a signal or a close request.
TStopReason StopReasonRequested();
