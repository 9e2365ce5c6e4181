// The Qt tag selection dialogs, alone and behind the runtime calls.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <functional>

#include "external/scada_runtime/dialogs/scada_dialogs.h"
#include "external/scada_runtime/fake_scada_runtime.h"
#include "external/scada_runtime/qeb_runtime.h"

namespace {

// The first and last names begin with look-alike letters, Latin TEMP and Cyrillic ТЕМП, so a
// filter typed in one alphabet must not find the other. The order counts too: the tests expect
// results in this order.
const std::vector<std::string> kTags = {"TEMP_1", "Температура_2", "Door", "ТЕМП_X"};

class DialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "scada_dialogs_test";
    static char* argv[] = {name, nullptr};
    // Widgets need a QApplication, and Qt allows one per process, hence the qApp check. It keeps
    // references to argc and argv, so both are static and outlive this call.
    if (!qApp) new QApplication(argc, argv);
  }
  static std::vector<std::string> Visible(const TScadaTagSelectDialog& d) {
    std::vector<std::string> names;
    for (int i = 0; i < d.TagList()->count(); ++i)
      if (!d.TagList()->item(i)->isHidden())
        names.push_back(d.TagList()->item(i)->text().toStdString());
    return names;
  }
  // Adds to the selection without clearing it first. The outer loop walks the rows, so the order
  // of names has no effect.
  static void Select(TScadaTagSelectDialog& d, const std::vector<std::string>& names) {
    for (int i = 0; i < d.TagList()->count(); ++i)
      for (const auto& n : names)
        if (d.TagList()->item(i)->text().toStdString() == n) d.TagList()->item(i)->setSelected(true);
  }
};

TEST_F(DialogTest, FilterIgnoresLetterCaseAndDropsHiddenSelection) {
  TScadaTagSelectDialog d(nullptr, "x", kTags, true);
  struct Case {
    const char* filter;
    std::vector<std::string> visible;
  } cases[] = {
      {"", kTags},
      {"темп", {"Температура_2", "ТЕМП_X"}},
      {"temp", {"TEMP_1"}},
      {"  oo ", {"Door"}},
      {"zzz", {}},
  };
  // The cases share one dialog, so each filter replaces the last one and rows hidden before must
  // come back.
  for (const auto& c : cases) {
    d.FilterEdit()->setText(QString::fromUtf8(c.filter));
    EXPECT_EQ(Visible(d), c.visible) << c.filter;
  }
  d.FilterEdit()->clear();
  EXPECT_FALSE(d.OkButton()->isEnabled()) << "OK with nothing chosen";
  // Asked for as Door, TEMP_1 but expected as TEMP_1, Door: the choice follows the list, not the
  // order of selecting.
  Select(d, {"Door", "TEMP_1"});
  EXPECT_EQ(d.Chosen(), (std::vector<std::string>{"TEMP_1", "Door"}));
  EXPECT_TRUE(d.OkButton()->isEnabled());
  // Hiding Door takes it out of the choice while TEMP_1, still visible, stays. The next filter
  // hides TEMP_1 as well, which empties the choice and disables OK again.
  d.FilterEdit()->setText("temp");
  EXPECT_EQ(d.Chosen(), (std::vector<std::string>{"TEMP_1"}));
  d.FilterEdit()->setText("темп");
  EXPECT_TRUE(d.Chosen().empty());
  EXPECT_FALSE(d.OkButton()->isEnabled());

  TScadaTagSelectDialog one(nullptr, "x", kTags, false);
  EXPECT_EQ(one.TagList()->selectionMode(), QAbstractItemView::SingleSelection);
  EXPECT_EQ(d.TagList()->selectionMode(), QAbstractItemView::ExtendedSelection);
}

TEST_F(DialogTest, RuntimeCallsShowTheDialogAndReturnTheChoice) {
  auto fake = std::make_shared<TFakeScadaRuntime>();
  for (const auto& t : kTags) fake->AddTag(t, 0);
  auto oldBackend = SetScadaRuntimeBackend(fake);
  // Registered by linking the target, with nothing called.
  QWidget owner;

  // Acts on the modal dialog once it is shown.
  auto whenShown = [](std::function<void(TScadaTagSelectDialog&)> act) {
    // The dialog call blocks in its own event loop, so the action must be queued before that call;
    // a zero timer fires once the loop runs. The function is captured by copy because the
    // parameter is gone by then.
    QTimer::singleShot(0, [act] {
      auto* d = qobject_cast<TScadaTagSelectDialog*>(QApplication::activeModalWidget());
      if (!d) return;  // the call then hangs; ctest's time-out reports it
      act(*d);
    });
  };

  whenShown([](TScadaTagSelectDialog& d) {
    d.FilterEdit()->setText("door");
    Select(d, {"Door"});
    d.OkButton()->click();
  });
  TGlobalHandle memory = nullptr;
  ASSERT_EQ(QEB_SelectTagDialog(&owner, MakeTagDialogOptions(), &memory), QEB_OK);
  EXPECT_STREQ(QEB_HandleText(memory), "Door");
  QEB_FreeResource(&memory);

  whenShown([](TScadaTagSelectDialog& d) { d.reject(); });
  EXPECT_EQ(QEB_SelectTagDialog(&owner, MakeTagDialogOptions(), &memory), QEB_DIALOG_CANCELLED);
  EXPECT_EQ(memory, nullptr);

  whenShown([&](TScadaTagSelectDialog& d) {
    EXPECT_EQ(d.parentWidget(), &owner);
    // Selected in reverse, yet the text below joins the names with a semicolon in list order.
    Select(d, {"ТЕМП_X", "TEMP_1"});
    d.OkButton()->click();
  });
  char* text = nullptr;
  ASSERT_EQ(JxSelectVariablesDialog(&owner, MakeVariablesDialogOptions(true), &text), QEB_OK);
  EXPECT_STREQ(text, "TEMP_1;ТЕМП_X");
  JxFreeResource(&text);

  // The same reject gives JX_DIALOG_CANCELLED here, not the QEB_DIALOG_CANCELLED of the tag
  // dialog.
  whenShown([](TScadaTagSelectDialog& d) { d.reject(); });
  EXPECT_EQ(JxSelectVariablesDialog(&owner, MakeVariablesDialogOptions(false), &text),
            JX_DIALOG_CANCELLED);
  EXPECT_EQ(text, nullptr);

  SetScadaRuntimeBackend(oldBackend);
}

}  // namespace
