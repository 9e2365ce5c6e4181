#pragma once
// What the runtime calls of qeb_runtime.h dispatch to. The default backend is a client of
// the runtime simulator (scada-sim) on a Unix socket; tests install a fake
// (fake_scada_runtime.h); the Qt target registers the selection dialogs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "external/scada_runtime/qeb_runtime.h"

struct TScadaTagWrite {
  int64_t TagID;
  double Value;
};

// One runtime connection. Every operation may be called from many threads at once.
class TScadaRuntimeBackend {
 public:
  virtual ~TScadaRuntimeBackend() = default;
  // >= 0: connected; negative QEB_ERR_*. Close requests are then posted as
  // PostHostMessage(info.WindowHandle, info.MessageNumber, wParam, 0).
  virtual int Connect(const TRuntimeConnectInfo& info) = 0;
  // After it returns no close request is posted.
  virtual void Disconnect() = 0;
  // 0: every field but Size filled. The name is UTF-8 and matched without letter case.
  virtual int GetTagInfo(const std::string& name, TTagInfoRecord& record) = 0;
  // 0: Value (and Extra) filled.
  virtual int GetTagValue(int32_t globalIndex, TTagValueRecord& record) = 0;
  // 0: the runtime applied all writes, in order. Negative: none is reported as applied.
  virtual int WriteValues(const std::vector<TScadaTagWrite>& writes) = 0;
  // 0: names holds every tag's name in the runtime's order (for the selection dialogs).
  virtual int ListTags(std::vector<std::string>& names) = 0;
  // Changes each time the link to the runtime is made again (a runtime restarted, or its
  // socket back after a loss): tag values may then be what the runtime loaded at its start.
  virtual uint64_t LinkGeneration() const { return 0; }
  // Told false when the link to the connected runtime is lost and true when it is made
  // again, until Disconnect (which drops the listener first). Called under the backend's
  // lock: it must return at once and never call the runtime.
  virtual void SetLinkListener(std::function<void(bool up)> listener) { (void)listener; }
  // The variable library's lookup ("does the project know this tag").
  virtual int GetProjectTagInfo(const std::string& name, TTagInfoRecord& record) {
    return GetTagInfo(name, record);
  }
};

// Installs the backend every call uses and returns the previous one. Null puts back the
// default socket client (path from ScadaSocketPath("")). Thread-safe; calls already running
// finish on the backend they started with.
std::shared_ptr<TScadaRuntimeBackend> SetScadaRuntimeBackend(
    std::shared_ptr<TScadaRuntimeBackend> backend);
std::shared_ptr<TScadaRuntimeBackend> GetScadaRuntimeBackend();
// The installed backend's LinkGeneration (for callers that keep state in the runtime's tags).
uint64_t ScadaRuntimeLinkGeneration();
// The installed backend's SetLinkListener.
void SetScadaRuntimeLinkListener(std::function<void(bool up)> listener);

constexpr const char* kScadaSocketEnv = "SCADA_SIM_SOCKET";
constexpr const char* kDefaultScadaSocket = "/tmp/scada-sim.sock";
// The simulator's socket: INI file section "runtime" key "socket" (iniPath may be empty or
// missing), else the environment variable SCADA_SIM_SOCKET, else /tmp/scada-sim.sock.
std::string ScadaSocketPath(const std::string& iniPath);

struct TScadaSocketOptions {
  std::string Path;              // Unix socket of scada-sim
  // A runtime that stops answering fails the call after this (QEB_ERR_TIMEOUT). Until it
  // answers again, one call per time-out waits for it and the others fail at once.
  int ReplyTimeoutMs = 3000;
  int ReconnectIntervalMs = 200; // pause between reconnection attempts after a link loss
};
// The client of scada-sim. Link loss fails calls at once; it reconnects by itself.
std::shared_ptr<TScadaRuntimeBackend> MakeSocketScadaRuntime(TScadaSocketOptions options);
// Installs the client for ScadaSocketPath(iniPath); start-up calls it before
// QEB_KelvaroConnect so that the INI file's socket is used.
void UseScadaSocketFromIni(const std::string& iniPath);

// The two selection dialogs; registered by the Qt target (pvs_scada_dialogs).
class TScadaDialogProvider {
 public:
  virtual ~TScadaDialogProvider() = default;
  // 0: chosen holds one name; QEB_DIALOG_CANCELLED: nothing chosen.
  virtual int SelectTag(TDialogOwner owner, const TTagDialogOptions& options,
                        const std::vector<std::string>& tags, std::string& chosen) = 0;
  // 0: chosen holds one name, or several when options.MultiSelect is 1;
  // JX_DIALOG_CANCELLED: nothing chosen.
  virtual int SelectVariables(TDialogOwner owner, const TVariablesDialogOptions& options,
                              const std::vector<std::string>& tags,
                              std::vector<std::string>& chosen) = 0;
};
// Returns the previous provider. Without one the dialog calls return QEB_ERR_NO_DIALOG.
std::shared_ptr<TScadaDialogProvider> SetScadaDialogProvider(
    std::shared_ptr<TScadaDialogProvider> provider);
