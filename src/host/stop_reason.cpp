/*
 * Builds the paired English and Russian texts for the ways the server can stop, using plain
 * functions that share no state.
 */
#include "host/stop_reason.h"

#include <signal.h>

TStopReason StopReasonSignal(int sig) {
  if (sig == SIGTERM) return {"SIGTERM", "сигнал SIGTERM"};
  if (sig == SIGINT) return {"SIGINT (Ctrl-C)", "сигнал SIGINT (Ctrl-C)"};
  // Zero, the value before a signal is noted, also ends here with both texts empty.
  return {};
}

TStopReason StopReasonRuntimeClose(int code) {
  const std::string number = std::to_string(code);
  return {"the SCADA runtime asked to close (code " + number + ")",
          "среда исполнения SCADA потребовала закрыться (код " + number + ")"};
}

TStopReason StopReasonUnloadPressed() {
  return {"\"Выгрузить\" was pressed", "нажата кнопка «Выгрузить»"};
}

TStopReason StopReasonWindowClosed() { return {"the window was closed", "окно программы закрыто"}; }

TStopReason StopReasonRequested() { return {"stop requested", "остановка по запросу"}; }
