#pragma once
// Stands in for the runtime's two selection dialogs: answers each call with the next
// queued reply and records the options it was called with.

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "external/scada_runtime/scada_backend.h"

class TScadaDialogsDouble : public TScadaDialogProvider {
 public:
  struct TReply {
    int code;
    std::vector<std::string> names;
  };
  void Queue(int code, std::vector<std::string> names = {}) {
    replies_.push_back({code, std::move(names)});
  }
  int SelectTag(TDialogOwner owner, const TTagDialogOptions& options,
                const std::vector<std::string>&, std::string& chosen) override {
    owners.push_back(owner);
    tagOptions.push_back(options);
    TReply r = Next();
    if (!r.names.empty()) chosen = r.names.front();
    return r.code;
  }
  int SelectVariables(TDialogOwner owner, const TVariablesDialogOptions& options,
                      const std::vector<std::string>&, std::vector<std::string>& chosen) override {
    owners.push_back(owner);
    variableOptions.push_back(options);
    TReply r = Next();
    chosen = r.names;
    return r.code;
  }
  std::vector<TDialogOwner> owners;
  std::vector<TTagDialogOptions> tagOptions;
  std::vector<TVariablesDialogOptions> variableOptions;

 private:
  TReply Next() {
    if (replies_.empty()) return {JX_DIALOG_CANCELLED, {}};
    TReply r = replies_.front();
    replies_.pop_front();
    return r;
  }
  std::deque<TReply> replies_;
};

// Installs the double (and a fake runtime) for the life of the scope.
struct TScadaDialogsScope {
  std::shared_ptr<TScadaDialogsDouble> dialogs = std::make_shared<TScadaDialogsDouble>();
  TScadaDialogsScope() { SetScadaDialogProvider(dialogs); }
  ~TScadaDialogsScope() { SetScadaDialogProvider(nullptr); }
};
