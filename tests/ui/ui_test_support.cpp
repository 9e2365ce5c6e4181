#include "ui_test_support.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include "support/wait_until.h"
#include "ui/message_box.h"

namespace {

// One QApplication for the whole test binary.
class TQtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char arg0[] = "pvs_ui_tests";
    static char* argv[] = {arg0, nullptr};
    if (!QApplication::instance()) App_ = new QApplication(argc, argv);
  }
  void TearDown() override {
    delete App_;
    App_ = nullptr;
  }

 private:
  QApplication* App_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const kQtEnv =
    ::testing::AddGlobalTestEnvironment(new TQtEnvironment);

constexpr int kTickMs = 5;
constexpr int kGiveUpTicks = 2000;  // 10 s without a matching modal: the script is stuck

}  // namespace

TModalScript::TModalScript() {
  Timer_.setInterval(kTickMs);
  QObject::connect(&Timer_, &QTimer::timeout, this, [this] { Tick(); });
  Timer_.start();
}

TModalScript::~TModalScript() {
  Timer_.stop();
  EXPECT_TRUE(Steps_.empty()) << Steps_.size() << " dialog step(s) never ran";
}

TModalScript& TModalScript::AnswerMessage(QString* caption, QString* text, bool* bold) {
  return Then<TMessageBoxDialog>([caption, text, bold](TMessageBoxDialog* box) {
    if (caption) *caption = box->windowTitle();
    if (text) *text = box->MessageLabel()->text();
    if (bold) *bold = box->MessageLabel()->font().bold();
    box->OkBitBtn()->click();
  });
}

void TModalScript::Tick() {
  if (Pending_) return;
  QWidget* w = QApplication::activeModalWidget();
  if (Steps_.empty()) {
    // Nothing more was expected to open: a dialog that does is a fault, not a hang.
    if (w && w->isVisible()) {
      ADD_FAILURE() << "unexpected dialog: " << w->metaObject()->className() << " \""
                    << w->windowTitle().toStdString() << "\"";
      w->close();
    }
    return;
  }
  if (!w || !w->isVisible() || !Steps_.front().match(w)) {
    if (++IdleTicks_ > kGiveUpTicks) {
      ADD_FAILURE() << "a dialog step waited in vain; closing the open dialog";
      Steps_.clear();
      if (w) w->close();
    }
    return;
  }
  IdleTicks_ = 0;
  TStep step = std::move(Steps_.front());
  Steps_.pop_front();
  Pending_ = true;
  QPointer<QWidget> target(w);
  QTimer::singleShot(0, this, [this, step = std::move(step), target] {
    // Whatever the action shows or closes happens before any nested tick can run.
    Pending_ = false;
    if (target) step.act(target);
  });
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  // Events are processed while waiting: the dialogs under test run on this thread.
  return pvs::test::WaitUntil(done, std::chrono::milliseconds(timeoutMs), [] { QTest::qWait(10); });
}

void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
