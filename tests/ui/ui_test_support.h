#pragma once
// Drives modal dialogs from a test: each step waits for the next active modal widget of
// a given type and acts on it. Actions run from the event loop, so an action may itself
// open a nested modal that a later step answers.

#include <QApplication>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class QWidget;

// Readable QString values in test failures.
void PrintTo(const QString& s, std::ostream* os);
class TMessageBoxDialog;

class TModalScript : public QObject {
 public:
  TModalScript();
  ~TModalScript() override;

  // The next step acts on the active modal widget once it is a T.
  template <class T>
  TModalScript& Then(std::function<void(T*)> action) {
    Steps_.push_back({[](QWidget* w) { return dynamic_cast<T*>(w) != nullptr; },
                      [action](QWidget* w) { action(dynamic_cast<T*>(w)); }});
    return *this;
  }
  // Convenience for the message box: records its caption and text, then answers it with
  // a click on "Да".
  TModalScript& AnswerMessage(QString* caption, QString* text, bool* bold = nullptr);

 private:
  struct TStep {
    std::function<bool(QWidget*)> match;
    std::function<void(QWidget*)> act;
  };
  void Tick();

  std::deque<TStep> Steps_;
  QTimer Timer_;
  bool Pending_ = false;  // an action was scheduled and has not started yet
  int IdleTicks_ = 0;
};

// Finds a named child control; a missing one ends the test binary with its name.
template <class T>
T* Child(const QObject* root, const char* name) {
  T* child = root ? root->findChild<T*>(QString::fromLatin1(name)) : nullptr;
  if (!child) qFatal("no control named %s", name);
  return child;
}

// Processes events until done() holds or timeoutMs passes; returns done().
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000);
