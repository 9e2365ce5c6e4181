#pragma once
// In-process runtime for unit tests: tags set up and changed by the test, every applied
// write recorded, failures injected per call kind. Thread-safe.
//
//   auto fake = std::make_shared<TFakeScadaRuntime>();
//   fake->AddTag("TEMP_1", 20.0);
//   SetScadaRuntimeBackend(fake);   // QEB_... calls now reach the fake

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "external/scada_runtime/scada_backend.h"

class TFakeScadaRuntime : public TScadaRuntimeBackend {
 public:
  enum class TCall { Connect, TagInfo, TagValue, Write, List, ProjectTagInfo };

  // Adds a tag (working range defaults to min..max); returns its global index. Tag
  // identifiers are 0x100000000 + index + 1, so a truncation to 32 bits shows in tests.
  int32_t AddTag(const std::string& name, double value, double minValue = 0,
                 double maxValue = 100);
  int32_t AddTag(const std::string& name, double value, double minValue, double maxValue,
                 double workLow, double workHigh);
  // false: no such tag. Names match without letter case, as in the runtime.
  bool SetValue(const std::string& name, double value);
  std::optional<double> Value(const std::string& name) const;
  std::optional<int64_t> TagID(const std::string& name) const;
  // Every write the fake applied, in order, as (tag name, value).
  std::vector<std::pair<std::string, double>> Written() const;
  void ClearWritten();

  // Every call of that kind returns code until SetFailure(call, 0).
  void SetFailure(TCall call, int code);
  int CallCount(TCall call) const;

  bool Connected() const;
  TRuntimeConnectInfo LastConnectInfo() const;
  // Posts the close request to the connected window; false when not connected.
  bool SendCloseRequest(uintptr_t wParam);

  int Connect(const TRuntimeConnectInfo& info) override;
  void Disconnect() override;
  int GetTagInfo(const std::string& name, TTagInfoRecord& record) override;
  int GetTagValue(int32_t globalIndex, TTagValueRecord& record) override;
  int WriteValues(const std::vector<TScadaTagWrite>& writes) override;
  int ListTags(std::vector<std::string>& names) override;
  int GetProjectTagInfo(const std::string& name, TTagInfoRecord& record) override;

 private:
  struct TTag {
    std::string Name;
    double Value, MinValue, MaxValue, WorkLow, WorkHigh;
  };
  int Enter(TCall call);  // counts the call; returns the injected failure or 0
  int FindLocked(const std::string& name) const;
  int Lookup(const std::string& name, TTagInfoRecord& record);

  mutable std::mutex mu_;
  std::vector<TTag> tags_;
  std::vector<std::pair<std::string, double>> written_;
  std::map<TCall, int> failures_;
  std::map<TCall, int> calls_;
  bool connected_ = false;
  TRuntimeConnectInfo info_{};
};
