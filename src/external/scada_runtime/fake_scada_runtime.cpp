/*
 * Keeps a table of tags in memory and answers the backend calls from it. A tag's position in tags_
 * is its global index, and its identifier is computed from that position, so entries are replaced
 * in place and never removed. The backend calls other than Disconnect first pass through Enter,
 * which counts them and may make them fail; the test-side setters and getters bypass it. One mutex
 * guards all the state, and the private helpers expect it to be held.
 */
#include "external/scada_runtime/fake_scada_runtime.h"

#include <cstring>

#include "base/host_messages.h"
#include "external/scada_runtime/scada_protocol.h"

namespace {
// Index 2 gets the identifier 4294967299; cut to 32 bits that would be 3, which WriteValues
// refuses.
constexpr int64_t kTagIDBase = int64_t{1} << 32;
}

int32_t TFakeScadaRuntime::AddTag(const std::string& name, double value, double minValue,
                                  double maxValue) {
  // Must not take mu_ here: the overload locks it, and std::mutex is not recursive.
  return AddTag(name, value, minValue, maxValue, minValue, maxValue);
}

int32_t TFakeScadaRuntime::AddTag(const std::string& name, double value, double minValue,
                                  double maxValue, double workLow, double workHigh) {
  std::lock_guard<std::mutex> g(mu_);
  int found = FindLocked(name);
  if (found >= 0) {
    // Adding a known name again overwrites limits, value and spelling but keeps the index, so
    // identifiers handed out earlier stay valid.
    tags_[found] = {name, value, minValue, maxValue, workLow, workHigh};
    return found;
  }
  tags_.push_back({name, value, minValue, maxValue, workLow, workHigh});
  return static_cast<int32_t>(tags_.size() - 1);
}

// The caller holds mu_. Both sides are folded before comparing; returns -1 when no tag matches.
int TFakeScadaRuntime::FindLocked(const std::string& name) const {
  std::string key = ScadaFoldName(name);
  for (size_t i = 0; i < tags_.size(); ++i)
    if (ScadaFoldName(tags_[i].Name) == key) return static_cast<int>(i);
  return -1;
}

// Changes the value as the plant would: it is neither recorded in Written() nor subject to an
// injected failure.
bool TFakeScadaRuntime::SetValue(const std::string& name, double value) {
  std::lock_guard<std::mutex> g(mu_);
  int i = FindLocked(name);
  if (i < 0) return false;
  tags_[i].Value = value;
  return true;
}

std::optional<double> TFakeScadaRuntime::Value(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  int i = FindLocked(name);
  if (i < 0) return std::nullopt;
  return tags_[i].Value;
}

std::optional<int64_t> TFakeScadaRuntime::TagID(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  int i = FindLocked(name);
  if (i < 0) return std::nullopt;
  // The base is 64 bits wide, so the sum is too. Lookup uses the same formula and WriteValues
  // reverses it; the three must change together.
  return kTagIDBase + i + 1;
}

std::vector<std::pair<std::string, double>> TFakeScadaRuntime::Written() const {
  std::lock_guard<std::mutex> g(mu_);
  return written_;
}

// Forgets the record only; tag values and call counts stay.
void TFakeScadaRuntime::ClearWritten() {
  std::lock_guard<std::mutex> g(mu_);
  written_.clear();
}

void TFakeScadaRuntime::SetFailure(TCall call, int code) {
  std::lock_guard<std::mutex> g(mu_);
  failures_[call] = code;
}

int TFakeScadaRuntime::CallCount(TCall call) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = calls_.find(call);
  // A lookup with find leaves the map unchanged, as a const method must; a kind never called
  // counts as 0.
  return it == calls_.end() ? 0 : it->second;
}

bool TFakeScadaRuntime::Connected() const {
  std::lock_guard<std::mutex> g(mu_);
  return connected_;
}

// Still returns the last accepted record after Disconnect, and a zeroed one before the first
// connection.
TRuntimeConnectInfo TFakeScadaRuntime::LastConnectInfo() const {
  std::lock_guard<std::mutex> g(mu_);
  return info_;
}

bool TFakeScadaRuntime::SendCloseRequest(uintptr_t wParam) {
  uint32_t window, message;
  {
    // Copies the target under the lock and posts after releasing it, so whatever the post sets off
    // can call back into the fake without deadlock.
    std::lock_guard<std::mutex> g(mu_);
    if (!connected_) return false;
    window = info_.WindowHandle;
    message = info_.MessageNumber;
  }
  return PostHostMessage(window, message, wParam, 0);
}

// The caller holds mu_. Counting comes first, so calls that are made to fail are counted as well.
int TFakeScadaRuntime::Enter(TCall call) {
  ++calls_[call];
  auto it = failures_.find(call);
  return it == failures_.end() ? 0 : it->second;
}

int TFakeScadaRuntime::Connect(const TRuntimeConnectInfo& info) {
  std::lock_guard<std::mutex> g(mu_);
  if (int rc = Enter(TCall::Connect)) return rc;
  // A second connection is refused and the first one's record is kept.
  if (connected_) return QEB_ERR_ALREADY_CONNECTED;
  connected_ = true;
  info_ = info;
  return 0;
}

void TFakeScadaRuntime::Disconnect() {
  std::lock_guard<std::mutex> g(mu_);
  connected_ = false;
}

// The caller holds mu_ and has set Size, which is not touched here.
int TFakeScadaRuntime::Lookup(const std::string& name, TTagInfoRecord& record) {
  int i = FindLocked(name);
  if (i < 0) return QEB_ERR_NO_SUCH_TAG;
  const TTag& t = tags_[i];
  record.TagID = kTagIDBase + i + 1;
  std::memset(record.Name, 0, sizeof record.Name);
  // Copies at most 255 bytes, so the zero fill above always leaves a terminator: of a 300-byte
  // name the first 255 remain.
  std::memcpy(record.Name, t.Name.data(), std::min(t.Name.size(), sizeof record.Name - 1));
  record.Value = t.Value;
  record.MinValue = t.MinValue;
  record.MaxValue = t.MaxValue;
  record.WorkLow = t.WorkLow;
  record.WorkHigh = t.WorkHigh;
  record.GlobalIndex = i;
  return QEB_OK;
}

int TFakeScadaRuntime::GetTagInfo(const std::string& name, TTagInfoRecord& record) {
  std::lock_guard<std::mutex> g(mu_);
  if (int rc = Enter(TCall::TagInfo)) return rc;
  return Lookup(name, record);
}

// Reads the same table as GetTagInfo, but has its own counter and its own injected failure, so a
// test can tell the two lookups apart.
int TFakeScadaRuntime::GetProjectTagInfo(const std::string& name, TTagInfoRecord& record) {
  std::lock_guard<std::mutex> g(mu_);
  if (int rc = Enter(TCall::ProjectTagInfo)) return rc;
  return Lookup(name, record);
}

int TFakeScadaRuntime::GetTagValue(int32_t globalIndex, TTagValueRecord& record) {
  std::lock_guard<std::mutex> g(mu_);
  if (int rc = Enter(TCall::TagValue)) return rc;
  if (globalIndex < 0 || static_cast<size_t>(globalIndex) >= tags_.size())
    return QEB_ERR_NO_SUCH_TAG;
  record.Value = tags_[globalIndex].Value;
  return QEB_OK;
}

int TFakeScadaRuntime::WriteValues(const std::vector<TScadaTagWrite>& writes) {
  std::lock_guard<std::mutex> g(mu_);
  if (int rc = Enter(TCall::Write)) return rc;
  // Checks the whole batch before changing anything, so one unknown identifier leaves all tags and
  // the record as they were.
  for (const auto& w : writes) {
    // Reverses the identifier formula: 4294967299 gives index 2, while a small number such as 3
    // goes negative and is refused.
    int64_t i = w.TagID - kTagIDBase - 1;
    if (i < 0 || static_cast<size_t>(i) >= tags_.size()) return QEB_ERR_NO_SUCH_TAG;
  }
  for (const auto& w : writes) {
    TTag& t = tags_[w.TagID - kTagIDBase - 1];
    t.Value = w.Value;
    // Several writes to one tag are each recorded, though only the last value remains in the tag.
    written_.emplace_back(t.Name, w.Value);
  }
  return QEB_OK;
}

int TFakeScadaRuntime::ListTags(std::vector<std::string>& names) {
  std::lock_guard<std::mutex> g(mu_);
  if (int rc = Enter(TCall::List)) return rc;
  // Cleared only after Enter, so an injected failure leaves the caller's list alone.
  names.clear();
  for (const auto& t : tags_) names.push_back(t.Name);
  return QEB_OK;
}
