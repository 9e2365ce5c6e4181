/*
 * Implements the runtime's C-style calls on top of an exchangeable backend and dialog provider. A
 * call checks its arguments, fetches the current backend or provider, and writes to the caller's
 * memory only once it has succeeded. Writes are the exception to direct dispatch:
 * QEB_ValueToBuffer collects them per thread and QEB_SendBuffer hands them over as one batch.
 * Texts given out are malloc'd and must return through the matching free function.
 */
#include "external/scada_runtime/qeb_runtime.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "external/scada_runtime/scada_backend.h"

namespace {

// Guards the two pointers below, not the calls made through them, so a slow backend call does not
// block other threads here. All three objects are constant-initialised, so another file's static
// initialiser can already register a provider.
std::mutex gBackendMutex;
std::shared_ptr<TScadaRuntimeBackend> gBackend;
std::shared_ptr<TScadaDialogProvider> gDialogs;

// Each thread queues and sends its own writes, so a thread's QEB_SendBuffer returns only
// after its own writes were applied (another thread cannot take them half-way).
thread_local std::vector<TScadaTagWrite> tBuffer;

// Creates the default socket client on first use. The returned shared_ptr keeps the backend alive
// for the caller's whole call even if another thread replaces it meanwhile.
std::shared_ptr<TScadaRuntimeBackend> Backend() {
  std::lock_guard<std::mutex> g(gBackendMutex);
  if (!gBackend) gBackend = MakeSocketScadaRuntime({ScadaSocketPath(""), 3000, 200});
  return gBackend;
}

// There is no default provider; null means none is registered and the dialog calls report
// QEB_ERR_NO_DIALOG.
std::shared_ptr<TScadaDialogProvider> Dialogs() {
  std::lock_guard<std::mutex> g(gBackendMutex);
  return gDialogs;
}

// Copies a text into a malloc'd block that the matching free function releases.
char* CopyOut(const std::string& text) {
  // One byte more for the terminator. The result is null when memory runs out.
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p) std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

// Shared by the two lookups by name; project selects which backend call answers.
int LookUp(const char* name, TTagInfoRecord* record, bool project) {
  if (!name || !record || record->Size != sizeof(TTagInfoRecord)) return QEB_ERR_BAD_ARGUMENT;
  auto b = Backend();
  // The backend fills a local record, so the caller's stays unchanged on failure.
  TTagInfoRecord r{};
  r.Size = sizeof r;
  int rc = project ? b->GetProjectTagInfo(name, r) : b->GetTagInfo(name, r);
  // Callers rely on errors being negative: -4 passes through, while a stray 5 becomes
  // QEB_ERR_PROTOCOL.
  if (rc != QEB_OK) return rc < 0 ? rc : QEB_ERR_PROTOCOL;
  // Ends the name inside the record even if the backend filled all 256 bytes.
  r.Name[sizeof r.Name - 1] = '\0';
  *record = r;
  return QEB_OK;
}

}  // namespace

std::shared_ptr<TScadaRuntimeBackend> SetScadaRuntimeBackend(
    std::shared_ptr<TScadaRuntimeBackend> backend) {
  std::lock_guard<std::mutex> g(gBackendMutex);
  // The old backend moves out to the caller, so its destructor does not run under the lock.
  // Installing null makes the next Backend() call create a new default client.
  auto old = std::move(gBackend);
  gBackend = std::move(backend);
  return old;
}

std::shared_ptr<TScadaRuntimeBackend> GetScadaRuntimeBackend() { return Backend(); }

uint64_t ScadaRuntimeLinkGeneration() { return Backend()->LinkGeneration(); }

void SetScadaRuntimeLinkListener(std::function<void(bool up)> listener) {
  // The listener goes to the backend installed at this moment; one installed later does not
  // receive it from here.
  Backend()->SetLinkListener(std::move(listener));
}

std::shared_ptr<TScadaDialogProvider> SetScadaDialogProvider(
    std::shared_ptr<TScadaDialogProvider> provider) {
  std::lock_guard<std::mutex> g(gBackendMutex);
  auto old = std::move(gDialogs);
  gDialogs = std::move(provider);
  return old;
}

int QEB_KelvaroConnect(TRuntimeConnectInfo info) {
  if (info.Size != sizeof(TRuntimeConnectInfo)) return QEB_ERR_BAD_ARGUMENT;
  // Ends the path within its field. The record was passed by value, so the caller's copy is not
  // altered.
  info.ExePath[sizeof info.ExePath - 1] = '\0';
  return Backend()->Connect(info);
}

void QEB_KelvaroDisconnect() { Backend()->Disconnect(); }

int QEB_GetTagInfoByName(const char* name, TTagInfoRecord* record) {
  return LookUp(name, record, false);
}

int JxGetTagInfoByName(const char* name, TTagInfoRecord* record) {
  return LookUp(name, record, true);
}

int QEB_GetTagValueByGlobalIndex(int32_t globalIndex, TTagValueRecord* record) {
  if (!record || record->Size != sizeof(TTagValueRecord)) return QEB_ERR_BAD_ARGUMENT;
  TTagValueRecord r{};
  r.Size = sizeof r;
  int rc = Backend()->GetTagValue(globalIndex, r);
  if (rc != QEB_OK) return rc < 0 ? rc : QEB_ERR_PROTOCOL;
  *record = r;
  return QEB_OK;
}

int QEB_ValueToBuffer(int64_t tagID, double value) {
  // Refuses NaN and infinities before they are queued. An unknown but positive identifier is
  // accepted here and only shows up when the batch is sent.
  if (tagID <= 0 || !std::isfinite(value)) return QEB_ERR_BAD_ARGUMENT;
  tBuffer.push_back({tagID, value});
  return QEB_OK;
}

int QEB_SendBuffer() {
  std::vector<TScadaTagWrite> writes;
  // Empties the thread's buffer before sending, so writes of a failed batch do not go out again
  // with the next one.
  writes.swap(tBuffer);
  if (writes.empty()) return QEB_OK;
  // A failed send is not retried here: the backend keeps what it could not deliver (the
  // socket client sends it when the link is back) and the caller learns it was not sent.
  return Backend()->WriteValues(writes);
}

int QEB_SelectTagDialog(TDialogOwner owner, TTagDialogOptions options, TGlobalHandle* memory) {
  if (!memory || options.Size != sizeof(TTagDialogOptions)) return QEB_ERR_BAD_ARGUMENT;
  // Checked before the tags are listed, so a program without dialogs gets its answer without
  // asking the runtime.
  auto dialogs = Dialogs();
  if (!dialogs) return QEB_ERR_NO_DIALOG;
  std::vector<std::string> tags;
  int rc = Backend()->ListTags(tags);
  if (rc != QEB_OK) return rc < 0 ? rc : QEB_ERR_PROTOCOL;
  std::string chosen;
  rc = dialogs->SelectTag(owner, options, tags, chosen);
  // The provider's code passes through unchanged, so the caller can recognise a cancel; *memory is
  // not written in that case.
  if (rc != QEB_OK) return rc;
  char* p = CopyOut(chosen);
  if (!p) return QEB_ERR_BAD_ARGUMENT;
  *memory = p;
  return QEB_OK;
}

void QEB_FreeResource(TGlobalHandle* memory) {
  if (!memory) return;
  // free accepts null, and the handle is nulled afterwards, so a second call does nothing.
  std::free(*memory);
  *memory = nullptr;
}

// Returns a pointer into the handle's own block, which ends with QEB_FreeResource; a null handle
// reads as an empty text.
const char* QEB_HandleText(TGlobalHandle memory) {
  return memory ? static_cast<const char*>(memory) : "";
}

int JxSelectVariablesDialog(TDialogOwner owner, TVariablesDialogOptions options, char** text) {
  if (!text || options.Size != sizeof(TVariablesDialogOptions)) return QEB_ERR_BAD_ARGUMENT;
  auto dialogs = Dialogs();
  if (!dialogs) return QEB_ERR_NO_DIALOG;
  std::vector<std::string> tags;
  int rc = Backend()->ListTags(tags);
  if (rc != QEB_OK) return rc < 0 ? rc : QEB_ERR_PROTOCOL;
  std::vector<std::string> chosen;
  rc = dialogs->SelectVariables(owner, options, tags, chosen);
  if (rc != QEB_OK) return rc;
  // Holds the one-name promise even if a provider returns more; the first name wins.
  if (!options.MultiSelect && chosen.size() > 1) chosen.resize(1);
  std::string joined;
  for (const auto& name : chosen) {
    // The separator goes only between names: "A" and "B" give "A;B", and a single name has none.
    if (!joined.empty()) joined += ';';
    joined += name;
  }
  char* p = CopyOut(joined);
  if (!p) return QEB_ERR_BAD_ARGUMENT;
  *text = p;
  return QEB_OK;
}

void JxFreeResource(char** text) {
  if (!text) return;
  std::free(*text);
  *text = nullptr;
}

TRuntimeConnectInfo MakeRuntimeConnectInfo(uint32_t windowHandle, uint32_t processId,
                                           uint32_t messageNumber, const char* exePath) {
  TRuntimeConnectInfo info{};
  info.Size = sizeof info;
  info.WindowHandle = windowHandle;
  info.ProcessId = processId;
  info.MessageNumber = messageNumber;
  // Copies at most 2051 bytes into the zeroed field, so the last byte stays a terminator. A null
  // path leaves the text empty.
  if (exePath) std::strncpy(info.ExePath, exePath, sizeof info.ExePath - 1);
  return info;
}

TTagInfoRecord MakeTagInfoRecord() {
  TTagInfoRecord r{};
  // The lookups refuse a record whose Size does not match, so a record that is merely zeroed would
  // fail.
  r.Size = sizeof r;
  return r;
}

TTagValueRecord MakeTagValueRecord() {
  TTagValueRecord r{};
  r.Size = sizeof r;
  return r;
}

TTagDialogOptions MakeTagDialogOptions() { return {sizeof(TTagDialogOptions), {1, 1, 1, 0}}; }

// The values follow the field order of the struct: Size, the five flags, then MultiSelect.
TVariablesDialogOptions MakeVariablesDialogOptions(bool severalNames) {
  return {sizeof(TVariablesDialogOptions), {1, 0, 1, 1, 1},
          static_cast<uint8_t>(severalNames ? 1 : 0)};
}
