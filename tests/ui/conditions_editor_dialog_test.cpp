/*
 * Drives the conditions editor dialog through its named child widgets, with a fake SCADA runtime
 * and queued answers for the tag selection dialogs, and checks both what the user sees and what
 * reaches the event description. Tests open the editor in one of two ways: TOpenEditor loads an
 * event and shows the window without a modal loop, while ExecuteConditionsEditor runs it modally
 * and a TModalScript step acts on it from inside. A script has to be set up before the call that
 * opens a modal window, because that call returns only after the window is closed. The fixture
 * replaces the runtime backend and the decimal separator for each test and puts both back
 * afterwards.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <functional>

#include "conditions/event_info.h"
#include "conditions/number_format.h"
#include "external/scada_runtime/fake_scada_runtime.h"
#include "scada_dialogs_double.h"
#include "ui/conditions_editor_dialog.h"
#include "ui/message_box.h"
#include "ui_test_support.h"

namespace {

using pvs::conditions::RegionalDecimalSeparator;
using pvs::conditions::SetRegionalDecimalSeparator;

// Kept in the same order and number as kCheckBoxes, because one loop indexes both arrays together.
const char* const kRangeEdits[] = {"BecomeLowerRangeEdit",  "BecomeHiRangeEdit",
                                   "InRangeLoValueEdit",    "InRangeHiValueEdit",
                                   "OutOfRangeLoValueEdit", "OutOfRangeHiValueEdit"};
const char* const kCheckBoxes[] = {
    "BecomeLowerMinWorkRangeCheckBox", "BecomeHiMinWorkRangeCheckBox",
    "InRangeUseLoWorkCheckBox",        "InRangeUseHiWorkCheckBox",
    "OutOfRangeUseLoWorkCheckBox",     "OutOfRangeUseHiWorkCheckBox"};
// Together with the six range edits these make up the ten edits whose typed keys are filtered.
const char* const kTagEdits[] = {"BecomeLowerEdit", "BecomeHiEdit", "InRangeTagEdit",
                                 "OutOfRangeTagEdit"};
// Ordered by event kind: a kind's value is the index of its panel, so UserDefinePanel has to stand
// at index etUserDefine.
const char* const kPanels[] = {"ChangedEventPanel", "BecomeLowerPanel", "BecomeHierThanPanel",
                               "InRangePanel",      "OutOfRangePanel",  "UserDefinePanel"};

// The runtime the editor validates and test-decodes against, and the selection dialogs.
class ConditionsEditor : public ::testing::Test {
 protected:
  // Registers the only three tag names the tests can treat as known, then saves the backend and
  // separator it replaces. The point is set explicitly so that expected texts such as "0.0000" do
  // not depend on the separator in force before the test.
  void SetUp() override {
    runtime_->AddTag("DG1_200", 50);
    runtime_->AddTag("A", 1);
    runtime_->AddTag("B", 2);
    previous_ = SetScadaRuntimeBackend(runtime_);
    separator_ = RegionalDecimalSeparator();
    SetRegionalDecimalSeparator('.');
  }
  // Runs even after a failed assertion, so a test that switched to a comma cannot affect the next
  // one.
  void TearDown() override {
    SetRegionalDecimalSeparator(separator_);
    SetScadaRuntimeBackend(previous_);
  }

  // GoogleTest builds a new fixture object for each test, so tags added by one test are not seen
  // by another.
  std::shared_ptr<TFakeScadaRuntime> runtime_ = std::make_shared<TFakeScadaRuntime>();
  // The backend returned by SetScadaRuntimeBackend, held here until TearDown hands it back.
  std::shared_ptr<TScadaRuntimeBackend> previous_;
  // Tests queue the selection dialogs' results here before clicking, and afterwards read the
  // options the editor passed to them.
  TScadaDialogsScope dialogs_;
  char separator_ = '.';
};

// An editor shown without exec(), so a test can use it step by step; message boxes it
// opens are answered by a script.
struct TOpenEditor {
  // Loads the event before showing the window, so the first visible state already belongs to that
  // event. The window must be shown because Qt reports each child of a hidden window as not
  // visible, which would defeat the panel checks.
  explicit TOpenEditor(const TEventInfoClass& ev) : dialog(nullptr) {
    dialog.LoadEvent(ev);
    dialog.show();
  }
  template <class T>
  T* Get(const char* name) {
    return Child<T>(&dialog, name);
  }
  // Clicks "Да" and returns the error text shown, or empty when the dialog accepted.
  QString Ok() {
    QString caption, text;
    // Starts as true so that the later EXPECT_FALSE passes only if the script really read the
    // message box.
    bool bold = true;
    bool accepted = false;
    // The lambda refers to a local variable, so the connection has to be removed before this
    // method returns; Ok() may be called several times on one editor.
    const auto conn = QObject::connect(&dialog, &QDialog::accepted, [&] { accepted = true; });
    TModalScript script;
    // The answer is prepared before the click, since the error box blocks inside click() until it
    // is closed. When acceptance is expected nothing is prepared, as no box should open.
    if (!WillAccept) script.AnswerMessage(&caption, &text, &bold);
    Get<QPushButton>("OkBitBtn")->click();
    QObject::disconnect(conn);
    EXPECT_EQ(accepted, WillAccept);
    if (!WillAccept) {
      EXPECT_EQ(caption, QStringLiteral("Ошибка"));
      EXPECT_FALSE(bold);
      EXPECT_TRUE(dialog.isVisible()) << "the editor stays open after an error";
    }
    return text;
  }
  TConditionsEditorDialog dialog;
  // The outcome Ok() should expect. Set it to true before a call that should close the editor;
  // with the default, Ok() expects an error box.
  bool WillAccept = false;
};

TEST_F(ConditionsEditor, ClearedDescriptionOpensOnTheUserPanelWithNeutralControls) {
  TEventInfoClass cleared;
  TOpenEditor e(cleared);
  EXPECT_EQ(e.dialog.windowTitle(), QStringLiteral("Редактор условий возникновения события..."));
  EXPECT_EQ(e.dialog.size(), QSize(484, 382));
  auto* kinds = e.Get<QComboBox>("EventTypesComboBox");
  // The combo box index and the event kind are the same number, so the list's order must follow
  // the kind values.
  EXPECT_EQ(kinds->currentIndex(), etUserDefine);
  EXPECT_EQ(kinds->count(), 6);
  // The trailing space is part of the expected caption.
  EXPECT_EQ(kinds->itemText(3), QStringLiteral("Значение тега в заданном диапазоне "));
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(e.Get<QWidget>(kPanels[i])->isVisible(), i == etUserDefine) << kPanels[i];
  EXPECT_TRUE(e.Get<QPlainTextEdit>("UserDefineConditions")->toPlainText().isEmpty());
  EXPECT_EQ(e.Get<QLineEdit>("BecomeLowerRangeEdit")->text(), QStringLiteral("0.0000"));
  // The upper limits do not share one default: this edit starts at 100, while
  // OutOfRangeHiValueEdit starts at 0.
  EXPECT_EQ(e.Get<QLineEdit>("BecomeHiRangeEdit")->text(), QStringLiteral("100.0000"));
  EXPECT_EQ(e.Get<QLineEdit>("OutOfRangeHiValueEdit")->text(), QStringLiteral("0.0000"));
  for (int i = 0; i < 6; ++i) {
    // A ticked box goes with a disabled edit, so both are checked for each pair.
    EXPECT_TRUE(e.Get<QCheckBox>(kCheckBoxes[i])->isChecked()) << kCheckBoxes[i];
    EXPECT_FALSE(e.Get<QLineEdit>(kRangeEdits[i])->isEnabled()) << kRangeEdits[i];
  }
  // No tags are loaded, and an empty tag list is disabled.
  EXPECT_FALSE(e.Get<QListWidget>("ChangedTagListBox")->isEnabled());

  // The kind list switches panels; unticking a box enables only its own edit.
  kinds->setCurrentIndex(etInRange);
  EXPECT_TRUE(e.Get<QWidget>("InRangePanel")->isVisible());
  EXPECT_FALSE(e.Get<QWidget>("UserDefinePanel")->isVisible());
  e.Get<QCheckBox>("InRangeUseHiWorkCheckBox")->click();
  EXPECT_TRUE(e.Get<QLineEdit>("InRangeHiValueEdit")->isEnabled());
  EXPECT_FALSE(e.Get<QLineEdit>("InRangeLoValueEdit")->isEnabled());
}

TEST_F(ConditionsEditor, AKindOutOfRangeShowsNoPanel) {
  TEventInfoClass damaged;
  // The list has six kinds, indexes 0 to 5, so 9 matches none and the combo box ends up with no
  // selection, which Qt reports as -1.
  damaged.EventType = 9;
  TOpenEditor e(damaged);
  EXPECT_EQ(e.Get<QComboBox>("EventTypesComboBox")->currentIndex(), -1);
  for (const char* panel : kPanels) EXPECT_FALSE(e.Get<QWidget>(panel)->isVisible()) << panel;
}

TEST_F(ConditionsEditor, ValidationAndDecodeErrorsKeepTheDialogOpen) {
  struct TCase {
    const char* label;
    // Brings a freshly opened editor into the faulty state; it runs before "Да" is clicked.
    std::function<void(TOpenEditor&)> fill;
    // The whole expected message, or empty when only the code at its end is compared.
    QString error;
  };
  const TCase cases[] = {
      {"EmptyTagList",
       [](TOpenEditor& e) { e.Get<QComboBox>("EventTypesComboBox")->setCurrentIndex(etChanged); },
       QStringLiteral("Вы должны указать в качестве параметра хотя бы один тег, "
                      "зарегистрированный в проекте.")},
      {"UnknownTag",
       [](TOpenEditor& e) {
         // X1 is not among the tags the fixture registers, so the lookup by name fails.
         e.Get<QComboBox>("EventTypesComboBox")->setCurrentIndex(etBecomeHierThan);
         e.Get<QLineEdit>("BecomeHiEdit")->setText(QStringLiteral("X1"));
       },
       QStringLiteral("X1 : Тег с таким именем не определен в проекте.")},
      {"EmptyTag",
       [](TOpenEditor& e) {
         // Only the kind is changed, so the tag edit of the chosen panel is still empty.
         e.Get<QComboBox>("EventTypesComboBox")->setCurrentIndex(etOutOfRange);
       },
       QStringLiteral("Имя тега не может быть пустым.")},
      {"UnpairedParenthesis",
       [](TOpenEditor& e) {
         // Two opening parentheses against one closing.
         e.Get<QPlainTextEdit>("UserDefineConditions")->setPlainText(QStringLiteral("((A > 1)"));
       },
       QStringLiteral("Ожидаются парные круглые скобки.: Code=-7")},
      {"LowerBoundAboveUpper",
       [](TOpenEditor& e) {
         e.Get<QComboBox>("EventTypesComboBox")->setCurrentIndex(etInRange);
         e.Get<QLineEdit>("InRangeTagEdit")->setText(QStringLiteral("DG1_200"));
         // Both boxes start ticked, so these clicks untick them and make the typed bounds count.
         // The upper edit keeps its initial value, which has to be below 10 for this case to work.
         e.Get<QCheckBox>("InRangeUseLoWorkCheckBox")->click();
         e.Get<QCheckBox>("InRangeUseHiWorkCheckBox")->click();
         e.Get<QLineEdit>("InRangeLoValueEdit")->setText(QStringLiteral("10"));
       },
       QString()},  // the function's own message; only its code is fixed here
      // Checked first: the file could not hold the identifier, whatever the rest says.
      {"IdentifierTheFileCannotHold",
       [](TOpenEditor& e) {
         e.Get<QComboBox>("EventTypesComboBox")->setCurrentIndex(etBecomeHierThan);
         // A registered tag, so the quotes in the identifier are what the message is about.
         e.Get<QLineEdit>("BecomeHiEdit")->setText(QStringLiteral("DG1_200"));
         e.Get<QLineEdit>("EventIDEdit")->setText(QStringLiteral("котёл \"1\""));
       },
       QStringLiteral("Идентификатор события не может содержать символы \", > и &: с ними "
                      "описание события не удастся прочитать из файла настроек.")},
      {"GreaterThanInIdentifier",
       [](TOpenEditor& e) {
         e.Get<QPlainTextEdit>("UserDefineConditions")->setPlainText(QStringLiteral("A > 0"));
         e.Get<QLineEdit>("EventIDEdit")->setText(QStringLiteral("A>0"));
       },
       QStringLiteral("Идентификатор события не может содержать символы \", > и &: с ними "
                      "описание события не удастся прочитать из файла настроек.")},
      {"UnreadableNumber",
       [](TOpenEditor& e) {
         e.Get<QComboBox>("EventTypesComboBox")->setCurrentIndex(etBecomeLower);
         e.Get<QLineEdit>("BecomeLowerEdit")->setText(QStringLiteral("DG1_200"));
         // A lone minus is something the key filter lets a user type, yet it is not a number, so
         // the conversion has to catch it.
         e.Get<QLineEdit>("BecomeLowerRangeEdit")->setText(QStringLiteral("-"));
       },
       QStringLiteral("Ошибка конвертации строки в число с плавающей запятой.")},
  };
  // Each case opens its own editor, so values filled in by one case do not carry over.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    TEventInfoClass caller;
    // A non-empty identifier makes any unwanted clearing of the caller's description show up in
    // the saved string.
    caller.EventId = "keep";
    const std::string before = caller.SaveToString();
    TOpenEditor e(caller);
    c.fill(e);
    const QString shown = e.Ok();
    if (c.error.isEmpty()) {
      EXPECT_TRUE(shown.endsWith(QStringLiteral(": Code=-12"))) << shown.toStdString();
    } else {
      EXPECT_EQ(shown, c.error);
    }
    // The dialog's own description is cleared, the caller's untouched.
    TEventInfoClass inside;
    // Filled in first so that the comparison below proves StoreEvent overwrote the object; an
    // object left alone would still hold "x".
    inside.EventId = "x";
    e.dialog.StoreEvent(inside);
    EXPECT_EQ(inside.SaveToString(), TEventInfoClass().SaveToString());
    EXPECT_EQ(caller.SaveToString(), before);
  }
}

TEST_F(ConditionsEditor, PlusAddsNamesOnceAndMinusKeepsASelection) {
  // One queued result for each of the three clicks on plus, used in order. The second repeats a
  // name in another letter case and pads a new one with spaces; the third is a cancel and must add
  // nothing.
  dialogs_.dialogs->Queue(QEB_OK, {"A", "DG1_200"});
  dialogs_.dialogs->Queue(QEB_OK, {"a", " B "});
  dialogs_.dialogs->Queue(JX_DIALOG_CANCELLED);
  TEventInfoClass ev;
  ev.EventType = etChanged;
  TOpenEditor e(ev);
  auto* list = e.Get<QListWidget>("ChangedTagListBox");
  auto* plus = e.Get<QPushButton>("AddTagsBitBtn");
  auto* minus = e.Get<QPushButton>("RemoveBitBtn");
  plus->click();
  plus->click();
  plus->click();
  QStringList names;
  for (int i = 0; i < list->count(); ++i) names << list->item(i)->text();
  // "a" is dropped as a duplicate of "A", so names are compared without regard to case, and " B "
  // is added trimmed.
  EXPECT_EQ(names, (QStringList{"A", "DG1_200", "B"}));
  // The selection moves to the last name added, row 2 of three, and the cancelled third click
  // leaves it there.
  EXPECT_EQ(list->currentRow(), 2);
  EXPECT_TRUE(list->isEnabled());
  const TVariablesDialogOptions& o = dialogs_.dialogs->variableOptions.at(0);
  EXPECT_EQ(o.Size, 10u);
  EXPECT_EQ(std::vector<int>(o.Flags, o.Flags + 5), (std::vector<int>{1, 0, 1, 1, 1}));
  // The list takes several tags at once, unlike the single tag buttons, which pass 0.
  EXPECT_EQ(o.MultiSelect, 1);

  // "Да" stores the lines each followed by ";".
  e.WillAccept = true;
  EXPECT_TRUE(e.Ok().isEmpty());
  TEventInfoClass stored;
  e.dialog.StoreEvent(stored);
  EXPECT_EQ(stored.DataStr, "A;DG1_200;B;");

  // The editor is already accepted and hidden here, but its widgets live as long as e does, and
  // click() also works on a hidden button.
  minus->click();  // the last line goes: the new last line is selected
  EXPECT_EQ(list->count(), 2);
  EXPECT_EQ(list->currentRow(), 1);
  list->setCurrentRow(0);
  minus->click();  // the first goes: the line now at its index is selected
  EXPECT_EQ(list->currentRow(), 0);
  EXPECT_EQ(list->item(0)->text(), QStringLiteral("DG1_200"));
  minus->click();  // the only one goes
  EXPECT_EQ(list->count(), 0);
  EXPECT_FALSE(list->isEnabled());
  minus->click();  // nothing selected: nothing happens
  EXPECT_EQ(list->count(), 0);
}

TEST_F(ConditionsEditor, PickingOneTagAndLibraryRefusal) {
  // The padded name must reach the edit trimmed. The second result is an error code, used by the
  // second button clicked.
  dialogs_.dialogs->Queue(QEB_OK, {" DG1_200 "});
  dialogs_.dialogs->Queue(QEB_ERR_NO_RUNTIME);
  TEventInfoClass ev;
  ev.EventType = etBecomeLower;
  TOpenEditor e(ev);
  e.Get<QPushButton>("LowerThanSelectTagBitBtn")->click();
  EXPECT_EQ(e.Get<QLineEdit>("BecomeLowerEdit")->text(), QStringLiteral("DG1_200"));
  EXPECT_EQ(dialogs_.dialogs->variableOptions.at(0).MultiSelect, 0);

  QString text;
  TModalScript script;
  script.AnswerMessage(nullptr, &text);
  // This button belongs to the in-range panel, which is hidden for the loaded kind; click() does
  // not need it visible.
  e.Get<QPushButton>("InRangeBitBtn")->click();
  EXPECT_EQ(text, QStringLiteral("Модуль запущен в режиме, который не поддерживается "
                                 "библиотекой прикладного программирования Kelvaro."));
  EXPECT_TRUE(e.Get<QLineEdit>("InRangeTagEdit")->text().isEmpty());
}

TEST_F(ConditionsEditor, KeyFilterOfTheTenEdits) {
  TEventInfoClass ev;
  TOpenEditor e(ev);
  // Unticking enables the range edits, which would otherwise ignore typed keys.
  for (const char* name : kCheckBoxes) e.Get<QCheckBox>(name)->setChecked(false);
  struct TCase {
    const char* keys;
    const char* range;  // what a range edit keeps
    const char* tag;    // what a tag edit keeps
  };
  // A range edit keeps digits, minus signs in any position, and the first point and first comma,
  // each counted on its own: in "1.2,3.4" the comma stays but the second point goes, giving
  // "1.2,34". A tag edit drops only the spaces.
  const TCase cases[] = {
      {"1.5.2", "1.52", "1.5.2"}, {"1,5,2", "1,52", "1,5,2"},       {"-1 -2", "-1-2", "-1-2"},
      {"a1 b", "1", "a1b"},       {"1.2,3.4", "1.2,34", "1.2,3.4"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.keys);
    for (const char* name : kRangeEdits) {
      auto* edit = e.Get<QLineEdit>(name);
      // Removes the loaded number or the previous case's text, which would otherwise mix with the
      // typed keys.
      edit->clear();
      QTest::keyClicks(edit, QString::fromLatin1(c.keys));
      EXPECT_EQ(edit->text(), QString::fromLatin1(c.range)) << name;
    }
    for (const char* name : kTagEdits) {
      auto* edit = e.Get<QLineEdit>(name);
      edit->clear();
      QTest::keyClicks(edit, QString::fromLatin1(c.keys));
      EXPECT_EQ(edit->text(), QString::fromLatin1(c.tag).remove(' ')) << name;
    }
  }
  // The identifier is not filtered; the ten edits stop at 40 characters.
  auto* id = e.Get<QLineEdit>("EventIDEdit");
  QTest::keyClicks(id, QStringLiteral("a b"));
  EXPECT_EQ(id->text(), QStringLiteral("a b"));
  auto* tag = e.Get<QLineEdit>("InRangeTagEdit");
  tag->clear();
  // Types 45 characters so that the last five run into the limit.
  QTest::keyClicks(tag, QString(45, QChar('x')));
  EXPECT_EQ(tag->text().size(), 40);
}

TEST_F(ConditionsEditor, CommaSeparatorRejectsAPointAndReadsDisabledEdits) {
  // Has to come before the editor is opened, because the loaded number is formatted with the
  // separator then in force.
  SetRegionalDecimalSeparator(',');
  TEventInfoClass ev;
  ev.EventType = etBecomeLower;
  ev.DataStr = "DG1_200";
  ev.LowRange = 3;
  // Leaves the box unticked, so the range edit starts enabled and its number is the one in use.
  ev.UseMinWorkRange = 0;
  TOpenEditor e(ev);
  auto* range = e.Get<QLineEdit>("BecomeLowerRangeEdit");
  EXPECT_EQ(range->text(), QStringLiteral("3,0000"));
  range->setText(QStringLiteral("12.5"));
  EXPECT_EQ(e.Ok(), QStringLiteral("Ошибка конвертации строки в число с плавающей запятой."));

  // A disabled edit is read too, so it must hold a readable number.
  e.Get<QCheckBox>("BecomeLowerMinWorkRangeCheckBox")->click();
  EXPECT_FALSE(range->isEnabled());
  EXPECT_EQ(e.Ok(), QStringLiteral("Ошибка конвертации строки в число с плавающей запятой."));

  range->setText(QStringLiteral("12,5"));
  e.WillAccept = true;
  EXPECT_TRUE(e.Ok().isEmpty());
  TEventInfoClass stored;
  e.dialog.StoreEvent(stored);
  // The number is stored although the box is ticked; the flag decides which limit is used, so the
  // condition text below asks for the tag's working minimum and 12.5 does not appear in it.
  EXPECT_DOUBLE_EQ(stored.LowRange, 12.5);
  EXPECT_EQ(stored.UseMinWorkRange, 1);
  EXPECT_EQ(stored.GetConditionText(), "BECOMELOWERTHAN( DG1_200, GETMINWORKRANGE( DG1_200 ))");
}

TEST_F(ConditionsEditor, MultiLineUserTextIsStoredWithCharacter7AndShownAgain) {
  TEventInfoClass caller;
  // Has leading spaces and trailing line breaks, which should be trimmed, and one inner line
  // break, which should survive as character 7.
  const QString typed = QStringLiteral("  (A > 1)\nAND (B < 2)\n\n");
  {
    TModalScript script;
    // Runs while ExecuteConditionsEditor is waiting, so the step has to end by closing the dialog
    // or the call would not return.
    script.Then<TConditionsEditorDialog>([&](TConditionsEditorDialog* d) {
      Child<QLineEdit>(d, "EventIDEdit")->setText(QStringLiteral(" id 1 "));
      Child<QPlainTextEdit>(d, "UserDefineConditions")->setPlainText(typed);
      Child<QPushButton>(d, "OkBitBtn")->click();
    });
    ASSERT_TRUE(ExecuteConditionsEditor(nullptr, caller));
  }
  EXPECT_EQ(caller.EventType, etUserDefine);
  // The identifier keeps its outer spaces, unlike the condition text and the tag names.
  EXPECT_EQ(caller.EventId, " id 1 ");
  // The literal is split after \x07 because a hexadecimal escape takes in every hex digit that
  // follows, and the next line begins with "A".
  EXPECT_EQ(caller.DataStr,
            "(A > 1)\x07"
            "AND (B < 2)");
  // In the condition text character 7 turns into a space, so the two lines form one expression.
  EXPECT_EQ(caller.GetConditionText(), "(A > 1) AND (B < 2)");

  // Through the stored element and back into a new editor: the same two lines.
  TEventInfoClass reread;
  ASSERT_TRUE(reread.LoadFromString(caller.SaveToString()));
  QString shown;
  TModalScript again;
  again.Then<TConditionsEditorDialog>([&](TConditionsEditorDialog* d) {
    shown = Child<QPlainTextEdit>(d, "UserDefineConditions")->toPlainText();
    Child<QPushButton>(d, "CancelBitBtn")->click();
  });
  // False because the step cancels; the text was copied out before that.
  EXPECT_FALSE(ExecuteConditionsEditor(nullptr, reread));
  EXPECT_EQ(shown, QStringLiteral("(A > 1)\nAND (B < 2)"));
}

TEST_F(ConditionsEditor, CancelAfterChangesLeavesTheCallersDescription) {
  TEventInfoClass caller;
  caller.EventType = etInRange;
  caller.DataStr = "DG1_200";
  caller.LowRange = 1;
  caller.HiRange = 2;
  // The saved form covers the stored fields in one string, so a single comparison after the call
  // shows any change.
  const std::string before = caller.SaveToString();
  TModalScript script;
  script.Then<TConditionsEditorDialog>([](TConditionsEditorDialog* d) {
    EXPECT_EQ(Child<QLineEdit>(d, "InRangeTagEdit")->text(), QStringLiteral("DG1_200"));
    EXPECT_EQ(Child<QLineEdit>(d, "InRangeHiValueEdit")->text(), QStringLiteral("2.0000"));
    // Changes both the kind and a tag edit, so cancelling has something to discard.
    Child<QComboBox>(d, "EventTypesComboBox")->setCurrentIndex(etChanged);
    Child<QLineEdit>(d, "InRangeTagEdit")->setText(QStringLiteral("B"));
    Child<QPushButton>(d, "CancelBitBtn")->click();
  });
  EXPECT_FALSE(ExecuteConditionsEditor(nullptr, caller));
  EXPECT_EQ(caller.SaveToString(), before);
}

}  // namespace
