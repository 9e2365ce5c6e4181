/*
 * Drives the camera settings dialog as a user would and checks what ends up in
 * THikVisionCAMSettings. A TModalScript is loaded with steps before the dialog opens, because the
 * call that opens it returns only after Ok or Cancel; the steps find controls by object name, act
 * on them and copy what they show into the test's variables. RunCamDialog covers the case of a
 * single step, and tests that open further windows write their own script. Fakes for the runtime,
 * the tag dialogs and the camera library stand behind the buttons, and are put in place before the
 * dialog is executed.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <functional>

#include "conditions/event_info.h"
#include "external/camera_sdk/camera_backend.h"
#include "external/camera_sdk/fake_camera_backend.h"
#include "external/scada_runtime/fake_scada_runtime.h"
#include "scada_dialogs_double.h"
#include "ui/cam_settings_dialog.h"
#include "ui/conditions_editor_dialog.h"
#include "ui/message_box.h"
#include "ui/test_dialog.h"
#include "ui_test_support.h"

namespace {

// Runs the camera dialog on camera: `edit` acts on the open dialog, then "Ok" or "Cancel".
bool RunCamDialog(THikVisionCAMSettings& camera,
                  const std::function<void(TCamSettingsDialog*)>& edit, bool ok,
                  TModalScript* script = nullptr) {
  // A script of its own serves callers that pass none. It lives until the function returns, so it
  // outlasts the dialog.
  TModalScript own;
  TModalScript& s = script ? *script : own;
  // edit and ok are captured by value, so the step does not depend on the parameters. The closing
  // click comes after edit, so Ok reads what edit has left in the controls.
  s.Then<TCamSettingsDialog>([edit, ok](TCamSettingsDialog* d) {
    edit(d);
    Child<QPushButton>(d, ok ? "OkBitBtn" : "CancelBitBtn")->click();
  });
  // True after Ok, false after Cancel; the tests rely on this to tell the two endings apart.
  return ExecuteCamSettingsDialog(nullptr, camera);
}

QString TextOf(TCamSettingsDialog* d, const char* name) {
  return Child<QLineEdit>(d, name)->text();
}
int SpinOf(TCamSettingsDialog* d, const char* name) { return Child<QSpinBox>(d, name)->value(); }
bool TickOf(TCamSettingsDialog* d, const char* name) {
  return Child<QCheckBox>(d, name)->isChecked();
}

// Types text over the spin box's own; "Ok" then reads it.
void TypeInto(QSpinBox* spin, const QString& text) {
  // Keys go to the line edit inside the spin box, which permits text that setValue could never
  // produce, such as "abc" or a number out of range.
  auto* edit = spin->findChild<QLineEdit*>();
  ASSERT_NE(edit, nullptr);
  // Selecting everything makes the first key replace the old value; otherwise 75 would be added to
  // the digits already there.
  edit->selectAll();
  QTest::keyClicks(edit, text);
  // The box must keep the raw text while typing, so that correction is left to Ok. A failed ASSERT
  // leaves this helper only; the calling test goes on.
  ASSERT_EQ(edit->text(), text);
}

TEST(CamSettingsDialog, NewCameraShowsDefaultsAndOkStoresAnEmptyUserDescription) {
  THikVisionCAMSettings camera;
  SetCAMDefaults(camera);
  QString name, memo, pageCaption, caption;
  int timeout = 0, tries = 0, width = 0, height = 0, saving = 0, maxRecord = 0;
  // The flags start opposite to what is expected, archive at true and the others at false, so a
  // step that never ran cannot pass the checks.
  bool enabled = false, icmp = false, http = false, archive = true, masked = false;
  QSize size;
  const bool ok = RunCamDialog(
      camera,
      [&](TCamSettingsDialog* d) {
        // Values are copied out while the dialog is open and compared after it has closed.
        caption = d->windowTitle();
        size = d->size();
        auto* pages = Child<QTabWidget>(d, "PageControl");
        pageCaption = pages->tabText(pages->currentIndex());
        name = TextOf(d, "CAMNameEdit");
        masked = Child<QLineEdit>(d, "PasswordEdit")->echoMode() == QLineEdit::Password;
        timeout = SpinOf(d, "ICMPTimeOutSpinEdit");
        tries = SpinOf(d, "ICMPTryCounterSpinEdit");
        width = SpinOf(d, "WidthSpinEdit");
        height = SpinOf(d, "HeightSpinEdit");
        saving = SpinOf(d, "SavingIntervalSpinEdit");
        maxRecord = SpinOf(d, "MaxContiniousRecordTimeSpinEdit");
        enabled = TickOf(d, "EnabledCheckBox");
        icmp = TickOf(d, "ICMPCheckBox");
        http = TickOf(d, "HTTPEnabledCheckBox");
        archive = TickOf(d, "SaveArchiveCheckBox");
        memo = Child<QPlainTextEdit>(d, "ConditionsMemo")->toPlainText();
      },
      true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(caption, QStringLiteral("Настройка камеры HickVision..."));
  EXPECT_EQ(size, QSize(594, 455));
  EXPECT_EQ(pageCaption, QStringLiteral("Общие"));
  EXPECT_EQ(name, QStringLiteral("HikVision"));
  EXPECT_TRUE(masked);
  EXPECT_EQ(timeout, 500);
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 480);
  EXPECT_EQ(saving, 120);
  EXPECT_EQ(maxRecord, 120);
  EXPECT_TRUE(enabled);
  EXPECT_TRUE(icmp);
  EXPECT_TRUE(http);
  EXPECT_FALSE(archive);
  EXPECT_TRUE(memo.isEmpty());

  TEventInfoClass stored;
  // Although the memo is empty, Ok stores a whole element and not an empty string: it loads back
  // as etUserDefine with no text.
  ASSERT_TRUE(stored.LoadFromString(camera.conditions)) << camera.conditions;
  EXPECT_EQ(stored.EventType, etUserDefine);
  EXPECT_EQ(stored.DataStr, "");
  // Loading alone could not tell an empty attribute from a missing one, so the text itself is
  // searched for datastr="".
  EXPECT_NE(camera.conditions.find("datastr=\"\""), std::string::npos) << camera.conditions;
}

// One number box in one situation: a stored value, possibly text typed over it, then what the box
// shows on opening and what Ok writes back.
struct TClampCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* label;
  std::function<void(THikVisionCAMSettings&)> store;  // value held before the dialog
  const char* control;
  const char* typed;  // typed into the box, or null
  int shown;          // value shown on opening
  // Reads the field under test from the saved camera. The fields differ in type, hence the int
  // conversions in some cases.
  std::function<int(const THikVisionCAMSettings&)> saved;
  int expectedSaved;
};

class CamSettingsClamp : public ::testing::TestWithParam<TClampCase> {};

TEST_P(CamSettingsClamp, ShownAndSaved) {
  const TClampCase& c = GetParam();
  THikVisionCAMSettings camera;
  SetCAMDefaults(camera);
  // Applied after the defaults, which would otherwise overwrite the value the case needs.
  c.store(camera);
  int shown = -1;
  ASSERT_TRUE(RunCamDialog(
      camera,
      [&](TCamSettingsDialog* d) {
        auto* spin = Child<QSpinBox>(d, c.control);
        shown = spin->value();
        // With nothing typed, Ok saves the value as shown, so a stored number out of range is
        // corrected just by opening and accepting.
        if (c.typed) TypeInto(spin, QString::fromUtf8(c.typed));
      },
      true));
  EXPECT_EQ(shown, c.shown);
  EXPECT_EQ(c.saved(camera), c.expectedSaved);
}

// Bounded boxes pull numbers to the nearer limit: a stored timeout of 20000 is shown and saved as
// 10000, 75 tries become 50, and -30 becomes 0. Unreadable text ends up as if it were 0: the
// height box raises that to its minimum of 100, while the unbounded record time keeps 0. The
// unbounded saving interval also keeps -7 as typed.
INSTANTIATE_TEST_SUITE_P(
    Ranges, CamSettingsClamp,
    ::testing::Values(
        TClampCase{"StoredTimeoutAboveRange", [](auto& c) { c.icmp_timeout = 20000; },
                   "ICMPTimeOutSpinEdit", nullptr, 10000,
                   [](const auto& c) { return c.icmp_timeout; }, 10000},
        TClampCase{"StoredWidthBelowRange", [](auto& c) { c.shapshot_width = 50; }, "WidthSpinEdit",
                   nullptr, 100, [](const auto& c) { return int(c.shapshot_width); }, 100},
        TClampCase{"TypedTriesAboveRange", [](auto&) {}, "ICMPTryCounterSpinEdit", "75", 3,
                   [](const auto& c) { return int(c.ICMPTryCountLimit); }, 50},
        TClampCase{"TypedHeightNotANumber", [](auto&) {}, "HeightSpinEdit", "abc", 480,
                   [](const auto& c) { return int(c.shapshot_height); }, 100},
        TClampCase{"TypedTimeoutNegative", [](auto&) {}, "ICMPTimeOutSpinEdit", "-30", 500,
                   [](const auto& c) { return c.icmp_timeout; }, 0},
        TClampCase{"UnboundedKeepsNegative", [](auto&) {}, "SavingIntervalSpinEdit", "-7", 120,
                   [](const auto& c) { return c.saving_time; }, -7},
        TClampCase{"UnboundedUnreadableIsZero", [](auto&) {}, "MaxContiniousRecordTimeSpinEdit",
                   "x1", 120, [](const auto& c) { return c.MaxContinuousSavingTime; }, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// Blanks, tabs and line breaks are removed at both ends only: the password " s e  " keeps its
// inner space. The line break inside the description is kept but stored as "\r\n".
TEST(CamSettingsDialog, TypedTextIsStoredTrimmed) {
  THikVisionCAMSettings camera;
  SetCAMDefaults(camera);
  ASSERT_TRUE(RunCamDialog(
      camera,
      [](TCamSettingsDialog* d) {
        Child<QLineEdit>(d, "CAMNameEdit")->setText(QStringLiteral("  Камера 1\t"));
        Child<QPlainTextEdit>(d, "CAMDescriptionMemo")
            ->setPlainText(QStringLiteral("\n Ворота\nсевер  \n"));
        Child<QLineEdit>(d, "IPAddressEdit")->setText(QStringLiteral(" 127.0.0.9 "));
        Child<QLineEdit>(d, "UserNameEdit")->setText(QStringLiteral(" admin "));
        Child<QLineEdit>(d, "PasswordEdit")->setText(QStringLiteral(" s e  "));
        Child<QLineEdit>(d, "ControlConnectionTagNameEdit")->setText(QStringLiteral(" LINK_1 "));
        Child<QLineEdit>(d, "RecordStateTagNameEdit")->setText(QStringLiteral("\tREC_1 "));
      },
      true));
  EXPECT_EQ(camera.name, "Камера 1");
  EXPECT_EQ(camera.description, "Ворота\r\nсевер");
  EXPECT_EQ(camera.ip_address, "127.0.0.9");
  EXPECT_EQ(camera.user_name, "admin");
  EXPECT_EQ(camera.password, "s e");
  EXPECT_EQ(camera.CheckConnectionTagName, "LINK_1");
  EXPECT_EQ(camera.RecordStateTagName, "REC_1");
}

// The file stores these values as they are, where "</" would end the element: typing
// refuses the '/' after a '<', and keeps every other '<'.
TEST(CamSettingsDialog, TypingRefusesTheMarkupCharacterInStoredValues) {
  THikVisionCAMSettings camera;
  SetCAMDefaults(camera);
  // All six line edits are typed into; three of the stored fields are compared afterwards.
  const char* edits[] = {"CAMNameEdit", "IPAddressEdit", "UserNameEdit", "PasswordEdit",
                         "ControlConnectionTagNameEdit", "RecordStateTagNameEdit"};
  ASSERT_TRUE(RunCamDialog(
      camera,
      [&](TCamSettingsDialog* d) {
        for (const char* name : edits) {
          auto* edit = Child<QLineEdit>(d, name);
          // The name has a default, which would otherwise precede the typed text.
          edit->clear();
          // Sent key by key, since setText would not pass through the check on typing. Of
          // "a</b>c<" just the slash after "<" is dropped, giving "a<b>c<"; the last "<" stays
          // because no slash follows it.
          QTest::keyClicks(edit, QStringLiteral("a</b>c<"));
          EXPECT_EQ(edit->text(), QStringLiteral("a<b>c<")) << name;
        }
      },
      true));
  EXPECT_EQ(camera.name, "a<b>c<");
  EXPECT_EQ(camera.password, "a<b>c<");
  EXPECT_EQ(camera.RecordStateTagName, "a<b>c<");
}

// A fake runtime that knows the tags the conditions below use.
struct TRuntimeScope {
  std::shared_ptr<TFakeScadaRuntime> fake = std::make_shared<TFakeScadaRuntime>();
  // The backend that was active before. It is held here so that the destructor can put it back,
  // also when a failed ASSERT leaves the test early.
  std::shared_ptr<TScadaRuntimeBackend> previous;
  TRuntimeScope() {
    fake->AddTag("DG1_200", 50);
    fake->AddTag("A", 1);
    fake->AddTag("B", 2);
    previous = SetScadaRuntimeBackend(fake);
  }
  ~TRuntimeScope() { SetScadaRuntimeBackend(previous); }
};

TEST(CamSettingsDialog, CancelAfterClearOrEditorLeavesTheConditionAlone) {
  TRuntimeScope runtime;
  // A condition unlike the default one, so that any unwanted write to the camera changes the
  // string.
  TEventInfoClass original;
  original.EventType = etBecomeLower;
  original.DataStr = "DG1_200";
  original.LowRange = 12.5;
  THikVisionCAMSettings camera;
  SetCAMDefaults(camera);
  camera.conditions = original.SaveToString();
  const std::string before = camera.conditions;

  // "Очистить" then Cancel.
  QString memoAfterClear = QStringLiteral("unchanged");
  // Clearing empties the memo at once, but the camera's string must be untouched, as the edit is
  // written on Ok and not on the button's click.
  EXPECT_FALSE(RunCamDialog(
      camera,
      [&](TCamSettingsDialog* d) {
        Child<QPushButton>(d, "ClearConditionsBitBtn")->click();
        memoAfterClear = Child<QPlainTextEdit>(d, "ConditionsMemo")->toPlainText();
      },
      false));
  EXPECT_TRUE(memoAfterClear.isEmpty());
  EXPECT_EQ(camera.conditions, before);

  // The editor accepts a new condition, the memo shows it, then Cancel.
  QString memoAfterEditor;
  {
    // A click that opens another window is the last act of its step. Work on the settings dialog
    // continues in a later step, after the editor has closed.
    TModalScript script;
    script
        .Then<TCamSettingsDialog>([](TCamSettingsDialog* d) {
          Child<QTabWidget>(d, "PageControl")->setCurrentIndex(3);
          Child<QPushButton>(d, "EditSavingConditionsBitBtn")->click();
        })
        .Then<TConditionsEditorDialog>([](TConditionsEditorDialog* e) {
          // The enum value serves directly as the list index, so the order of the entries has to
          // follow the enum.
          Child<QComboBox>(e, "EventTypesComboBox")->setCurrentIndex(etUserDefine);
          // A is one of the tags that TRuntimeScope adds.
          Child<QPlainTextEdit>(e, "UserDefineConditions")->setPlainText(QStringLiteral("A > 0"));
          Child<QPushButton>(e, "OkBitBtn")->click();
        })
        .Then<TCamSettingsDialog>([&](TCamSettingsDialog* d) {
          memoAfterEditor = Child<QPlainTextEdit>(d, "ConditionsMemo")->toPlainText();
          Child<QPushButton>(d, "CancelBitBtn")->click();
        });
    EXPECT_FALSE(ExecuteCamSettingsDialog(nullptr, camera));
  }
  // The memo shows the new condition, which proves the editor's result was accepted before Cancel
  // threw it away.
  EXPECT_EQ(memoAfterEditor, QStringLiteral("A > 0"));
  EXPECT_EQ(camera.conditions, before);

  // "Очистить" then Ok stores the element of a cleared description.
  ASSERT_TRUE(RunCamDialog(
      camera,
      [](TCamSettingsDialog* d) { Child<QPushButton>(d, "ClearConditionsBitBtn")->click(); },
      true));
  // A default-constructed description is the reference: clearing and accepting has to store
  // exactly its text, with nothing left of the old condition.
  TEventInfoClass cleared;
  EXPECT_EQ(camera.conditions, cleared.SaveToString());
}

TEST(CamSettingsDialog, TagSelectionWritesTheNameAsReturnedAndReportsLibraryErrors) {
  TRuntimeScope runtime;
  TScadaDialogsScope dialogs;
  // The three results are used up in order, one per click on a tag button: a name, a cancelled
  // choice, then an error.
  dialogs.dialogs->Queue(QEB_OK, {" LINK_7 "});
  dialogs.dialogs->Queue(QEB_DIALOG_CANCELLED);
  dialogs.dialogs->Queue(QEB_ERR_TIMEOUT);
  THikVisionCAMSettings camera;
  SetCAMDefaults(camera);
  QString shownAfterPick, shownAfterCancel, errorCaption, errorText;
  // Starts as true so that the later check for false shows the message step really filled it in.
  bool errorBold = true;
  TModalScript script;
  script
      .Then<TCamSettingsDialog>([&](TCamSettingsDialog* d) {
        Child<QPushButton>(d, "RecordTagSelectBitBtn")->click();
        shownAfterPick = TextOf(d, "RecordStateTagNameEdit");
        // The second choice is cancelled, and the text from the first must remain.
        Child<QPushButton>(d, "RecordTagSelectBitBtn")->click();
        shownAfterCancel = TextOf(d, "RecordStateTagNameEdit");
        // The other tag button gets the timeout. It raises a message box, which the next step of
        // the script answers.
        Child<QPushButton>(d, "TagSelectBitBtn")->click();
      })
      .AnswerMessage(&errorCaption, &errorText, &errorBold)
      .Then<TCamSettingsDialog>(
          [](TCamSettingsDialog* d) { Child<QPushButton>(d, "OkBitBtn")->click(); });
  ASSERT_TRUE(ExecuteCamSettingsDialog(nullptr, camera));
  // The edit shows the name with its blanks, just as the tag dialog returned it; Ok trims it, so
  // LINK_7 is what gets stored.
  EXPECT_EQ(shownAfterPick, QStringLiteral(" LINK_7 "));
  EXPECT_EQ(shownAfterCancel, QStringLiteral(" LINK_7 "));
  EXPECT_EQ(errorCaption, QStringLiteral("Ошибка"));
  EXPECT_EQ(errorText, QStringLiteral("Ошибка вызова библиотеки прикладного программирования."));
  EXPECT_FALSE(errorBold);
  EXPECT_EQ(camera.RecordStateTagName, "LINK_7");
  // The failed choice must leave its own field empty.
  EXPECT_EQ(camera.CheckConnectionTagName, "");
  // One entry per click, the cancelled and the failed one included. Fatal, because the next line
  // takes element 0.
  ASSERT_EQ(dialogs.dialogs->tagOptions.size(), 3u);
  const TTagDialogOptions& o = dialogs.dialogs->tagOptions[0];
  EXPECT_EQ(o.Size, 8u);
  EXPECT_EQ(std::vector<int>(o.Flags, o.Flags + 4), (std::vector<int>{1, 1, 1, 0}));
}

TEST(CamSettingsDialog, ConnectionTestUsesWhatIsTypedAndLeavesTheCameraAlone) {
  auto backend = std::make_shared<TFakeCameraBackend>();
  // The fake knows one camera, with the address and password typed below. The stored address and
  // password differ from it, so a login can succeed only with what the controls hold.
  backend->AddCamera("127.0.0.7", "admin", "secret");
  ASSERT_TRUE(SetCameraBackend(backend));
  THikVisionCAMSettings camera;
  SetCAMDefaults(camera);
  camera.ip_address = "127.0.0.1";
  camera.user_name = "admin";
  camera.password = "wrong";
  QStringList log;
  TModalScript script;
  script
      .Then<TCamSettingsDialog>([](TCamSettingsDialog* d) {
        // The blanks around the address must not reach the connection: the logged stream address
        // has none.
        Child<QLineEdit>(d, "IPAddressEdit")->setText(QStringLiteral(" 127.0.0.7 "));
        Child<QLineEdit>(d, "PasswordEdit")->setText(QStringLiteral("secret"));
        Child<QPushButton>(d, "TestBitBtn")->click();
      })
      .Then<THikVisionTestDialog>([&](THikVisionTestDialog* t) {
        // The test runs right after the dialog is shown.
        EXPECT_TRUE(WaitUntil([t] { return t->TestFinished(); }));
        // The rows are copied before the click on Ok, while the test dialog and its list are still
        // open.
        for (int i = 0; i < t->LogListBox()->count(); ++i) log << t->LogListBox()->item(i)->text();
        Child<QPushButton>(t, "OkBitBtn")->click();
      })
      .Then<TCamSettingsDialog>(
          [](TCamSettingsDialog* d) { Child<QPushButton>(d, "CancelBitBtn")->click(); });
  EXPECT_FALSE(ExecuteCamSettingsDialog(nullptr, camera));
  // The whole list is compared, so an extra, missing or reordered row fails as well.
  EXPECT_EQ(log, (QStringList{QStringLiteral("Библиотека HickVision инициализирована."),
                              QStringLiteral("Адрес видеопотока: rtsp://127.0.0.7:554/"
                                             "Streaming/Channels/101."),
                              QStringLiteral("NET_DVR_Login OK."),
                              QStringLiteral("NET_DVR_RealPlay OK.")}));
  // The test used the typed values, yet the settings keep the old ones, since the dialog ends with
  // Cancel.
  EXPECT_EQ(camera.ip_address, "127.0.0.1");
  EXPECT_EQ(camera.password, "wrong");
  // The connection test has to log out again, even though nothing but closing its window asks for
  // it.
  EXPECT_EQ(backend->OpenLogins(), 0);
  // The backend was set globally, not through a scope object, so the fake has to be taken out by
  // hand.
  SetCameraBackend(nullptr);
}

}  // namespace
