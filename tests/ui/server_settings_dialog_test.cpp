/*
 * Drives the server settings dialog, which edits a working copy of the settings, through its own
 * buttons and fields and checks what they do to that copy, to the list box and to the caller's
 * settings. Most tests show the dialog without exec(), queue in a TModalScript the answers for the
 * dialogs a button will open, click the button, and then compare Working() and the list selection
 * with a table row. The script has to be filled before the click, because the results are read as
 * soon as the click returns. One test runs the whole modal call instead, to compare Ok with
 * Cancel.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

#include "settings/pellmar_settings.h"
#include "ui/cam_settings_dialog.h"
#include "ui/cams_list_box.h"
#include "ui/message_box.h"
#include "ui/server_settings_dialog.h"
#include "ui_test_support.h"

namespace {

// The fields a test chooses for a camera; MakeSettings leaves the rest at their defaults.
struct TCam {
  const char* name;
  const char* address;
  const char* description;
};

// Adds the cameras in the order given, so the first entry is camera 0 and list row 0. The defaults
// go in first, because SetCAMDefaults run later could overwrite the chosen fields.
std::unique_ptr<TPellmarSettings> MakeSettings(std::initializer_list<TCam> cams) {
  auto s = std::make_unique<TPellmarSettings>();
  for (const TCam& c : cams) {
    THikVisionCAMSettings cam;
    SetCAMDefaults(cam);
    cam.name = c.name;
    cam.ip_address = c.address;
    cam.description = c.description;
    s->AddCamera(cam);
  }
  return s;
}

// Collects the names in list order, so one comparison covers the count, the order and the spelling
// of the cameras.
std::vector<std::string> Names(const TPellmarSettings& s) {
  std::vector<std::string> names;
  for (const THikVisionCAMSettings* cam : s) names.push_back(cam->name);
  return names;
}

// Renders the settings as the lines WriteToStrings produces. Comparing two such lists covers every
// value that is written out, not just the few a test would name.
std::vector<std::string> FileForm(const TPellmarSettings& s) {
  TStringList lines;
  s.WriteToStrings(lines);
  return lines;
}

// The server dialog shown without exec(), so a test drives its buttons itself; the
// dialogs they open are answered by a script.
struct TOpenServerDialog {
  // The fields are loaded before the window is shown, and show() returns at once, so the test body
  // goes on while the dialog is open.
  explicit TOpenServerDialog(const TPellmarSettings& settings) : dialog(nullptr) {
    dialog.LoadFromSettings(settings);
    dialog.show();
  }
  TCamsListBox* List() { return Child<TCamsListBox>(&dialog, "CamsListBox"); }
  // Presses the button inside the call. When the button opens a modal dialog, the script that
  // answers it must already exist, or the click would wait for a user.
  void Click(const char* button) { Child<QPushButton>(&dialog, button)->click(); }
  THikVisionSettingsDialog dialog;
};

// A camera dialog step: sets the name (and description), then "Ok" or "Cancel".
std::function<void(TCamSettingsDialog*)> CamStep(QString name, bool ok = true,
                                                 QString description = QString()) {
  // Captures by value: the step runs later, when the parameters of CamStep no longer exist.
  return [name, ok, description](TCamSettingsDialog* d) {
    Child<QLineEdit>(d, "CAMNameEdit")->setText(name);
    // Tests for null, not for empty: the default argument is a null string and leaves the
    // description alone, while an empty but non-null string would clear it.
    if (!description.isNull())
      Child<QPlainTextEdit>(d, "CAMDescriptionMemo")->setPlainText(description);
    Child<QPushButton>(d, ok ? "OkBitBtn" : "CancelBitBtn")->click();
  };
}

// The one message expected both when adding and when changing a camera is refused.
const QString kNameRule =
    QStringLiteral("Имя камеры не может быть пустым и должно быть уникальным.");

// With no row to act on, both buttons must return without opening a dialog, so the script is left
// without steps. The short wait lets pending events run before the working copy is checked again.
TEST(ServerSettingsDialog, WithoutCamerasTheListIsDisabledAndChangeDeleteDoNothing) {
  auto settings = MakeSettings({});
  TOpenServerDialog d(*settings);
  EXPECT_EQ(d.dialog.windowTitle(), QStringLiteral("Настройки сервера видеоданных Pellmar..."));
  EXPECT_EQ(d.dialog.size(), QSize(602, 535));
  EXPECT_EQ(d.List()->count(), 0);
  EXPECT_FALSE(d.List()->isEnabled());
  TModalScript noDialogExpected;
  d.Click("ChangeBitBtn");
  d.Click("DeleteBitBtn");
  QTest::qWait(30);
  EXPECT_EQ(d.dialog.Working().Count(), 0);
}

// A name that differs from an existing one only in letter case counts as taken: "Cam1" against
// "cam1" gives the error. An empty or blank name also adds nothing, but without a message. An
// accepted name is trimmed, so " Cam2 " is stored as "Cam2".
TEST(ServerSettingsDialog, AddFollowsTheNameRule) {
  struct TCase {
    const char* label;
    QString typed;
    bool ok;
    bool error;
    std::vector<std::string> after;
  };
  const TCase cases[] = {
      {"OtherCaseOfExisting", QStringLiteral("Cam1"), true, true, {"cam1"}},
      {"EmptiedName", QString(), true, false, {"cam1"}},
      {"BlankName", QStringLiteral("   "), true, false, {"cam1"}},
      {"Cancelled", QStringLiteral("cam9"), false, false, {"cam1"}},
      {"NewName", QStringLiteral(" Cam2 "), true, false, {"cam1", "Cam2"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto settings = MakeSettings({{"cam1", "127.0.0.1", ""}});
    TOpenServerDialog d(*settings);
    QString caption, text;
    bool bold = false;
    TModalScript script;
    script.Then<TCamSettingsDialog>(CamStep(c.typed, c.ok));
    // The message step is queued only for the case that must report an error; the other refused
    // cases close silently.
    if (c.error) script.AnswerMessage(&caption, &text, &bold);
    d.Click("AddBitBtn");
    EXPECT_EQ(Names(d.dialog.Working()), c.after);
    if (c.error) {
      EXPECT_EQ(caption, QStringLiteral("Ошибка"));
      EXPECT_EQ(text, kNameRule);
      EXPECT_TRUE(bold);
    }
    EXPECT_EQ(d.List()->count(), static_cast<int>(c.after.size()));
    // The last row is the selected one in each case: row 0 when still only "cam1" is there, row 1
    // once "Cam2" has been appended and selected.
    EXPECT_EQ(d.List()->currentRow(), static_cast<int>(c.after.size()) - 1);
    EXPECT_TRUE(d.List()->isEnabled());
  }
}

// The camera being changed is left out of the uniqueness check, so row 1 may keep "cam2" or become
// "CAM2", while "Cam1" clashes with row 0. Unlike adding, clearing the name here does bring up the
// message.
TEST(ServerSettingsDialog, ChangeFollowsTheNameRule) {
  struct TCase {
    const char* label;
    int row;
    QString typed;
    bool accepted;
  };
  const TCase cases[] = {
      {"Unchanged", 1, QStringLiteral("cam2"), true},
      {"OnlyLetterCase", 1, QStringLiteral("CAM2"), true},
      {"NewName", 1, QStringLiteral("gate"), true},
      {"NameOfAnother", 1, QStringLiteral("cam3"), false},
      {"NameOfAnotherOtherCase", 1, QStringLiteral("Cam1"), false},
      {"Cleared", 0, QString(), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto settings = MakeSettings(
        {{"cam1", "127.0.0.1", ""}, {"cam2", "127.0.0.2", ""}, {"cam3", "127.0.0.3", ""}});
    TOpenServerDialog d(*settings);
    d.List()->setCurrentRow(c.row);
    // A copy of the text, not a reference, since the click may alter the camera it was read from.
    const std::string oldName = d.dialog.Working().GetItem(c.row)->name;
    QString text;
    TModalScript script;
    // The description is edited together with the name, to show that a refused name discards the
    // whole change and not only the name.
    script.Then<TCamSettingsDialog>(CamStep(c.typed, true, QStringLiteral("edited")));
    if (!c.accepted) script.AnswerMessage(nullptr, &text);
    d.Click("ChangeBitBtn");
    // Fetched again after the click instead of keeping an earlier pointer, because the change
    // might replace the stored camera.
    const THikVisionCAMSettings* cam = d.dialog.Working().GetItem(c.row);
    ASSERT_NE(cam, nullptr);
    if (c.accepted) {
      EXPECT_EQ(cam->name, c.typed.toStdString());
      EXPECT_EQ(cam->description, "edited");
      EXPECT_EQ(d.List()->currentRow(), c.row);
    } else {
      EXPECT_EQ(text, kNameRule);
      EXPECT_EQ(cam->name, oldName);
      EXPECT_EQ(cam->description, "");
    }
    EXPECT_EQ(d.dialog.Working().Count(), 3);
  }
}

// The step types a new name and then cancels, so unchanged names show that the edit was dropped;
// the queued camera dialog is the one the double click should open.
TEST(ServerSettingsDialog, DoubleClickChangesAndCancelChangesNothing) {
  auto settings = MakeSettings({{"cam1", "127.0.0.1", ""}, {"cam2", "127.0.0.2", ""}});
  TOpenServerDialog d(*settings);
  TModalScript script;
  script.Then<TCamSettingsDialog>(CamStep(QStringLiteral("renamed"), false));
  QListWidgetItem* item = d.List()->item(1);
  // visualItemRect gives viewport coordinates, which is why the mouse events go to the viewport
  // and not to the list widget.
  const QPoint at = d.List()->visualItemRect(item).center();
  QTest::mouseClick(d.List()->viewport(), Qt::LeftButton, {}, at);
  QTest::mouseDClick(d.List()->viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(Names(d.dialog.Working()), (std::vector<std::string>{"cam1", "cam2"}));
  EXPECT_EQ(d.List()->currentRow(), 1);
}

// First answers No and checks the question and the untouched list, then answers Yes three times on
// the same dialog until the list is empty.
TEST(ServerSettingsDialog, DeleteAsksAndKeepsASelection) {
  auto settings = MakeSettings(
      {{"cam1", "127.0.0.1", ""}, {"cam2", "127.0.0.2", ""}, {"cam3", "127.0.0.3", ""}});
  TOpenServerDialog d(*settings);
  auto answer = [](int button, QString* caption = nullptr, QString* text = nullptr,
                   bool* twoButtons = nullptr) {
    // The copies taken here are of the pointers, so the step still writes to the caller's
    // variables; a null pointer means that this detail is not wanted.
    return [=](TMessageBoxDialog* box) {
      if (caption) *caption = box->windowTitle();
      if (text) *text = box->MessageLabel()->text();
      if (twoButtons) *twoButtons = box->CancelBitBtn()->isVisible();
      (button == kMessageBoxYes ? box->OkBitBtn() : box->CancelBitBtn())->click();
    };
  };
  QString caption, text;
  bool twoButtons = false;
  {
    TModalScript script;
    script.Then<TMessageBoxDialog>(answer(kMessageBoxNo, &caption, &text, &twoButtons));
    d.List()->setCurrentRow(2);
    d.Click("DeleteBitBtn");
  }
  EXPECT_EQ(caption, QStringLiteral("Внимание"));
  EXPECT_EQ(text,
            QStringLiteral("Вы действительно хотите удалить камеру из списка активных камер?"));
  EXPECT_TRUE(twoButtons);
  EXPECT_EQ(d.dialog.Working().Count(), 3);

  struct TStep {
    int row;
    std::vector<std::string> after;
    int selected;
  };
  // Each row starts from what the previous one left: three cameras become cam1 and cam2, then cam2
  // alone, then none. The selection stays at the deleted position, or moves to the new last row
  // when that position is gone; -1 means no selection.
  const TStep steps[] = {
      {2, {"cam1", "cam2"}, 1},  // the last: the new last is selected
      {0, {"cam2"}, 0},          // the first: the one now at its place
      {0, {}, -1},               // the only one: empty and disabled
  };
  for (const TStep& s : steps) {
    TModalScript script;
    script.Then<TMessageBoxDialog>(answer(kMessageBoxYes));
    d.List()->setCurrentRow(s.row);
    d.Click("DeleteBitBtn");
    EXPECT_EQ(Names(d.dialog.Working()), s.after);
    EXPECT_EQ(d.List()->currentRow(), s.selected);
    EXPECT_EQ(d.List()->isEnabled(), !s.after.empty());
  }
}

// Limits apply on loading: 500 is raised to 1024 and 2000 is lowered to 1000, and those are also
// the values saved. The check box has the opposite sense of service_enabled, so a true setting
// shows it unchecked.
TEST(ServerSettingsDialog, GeneralFieldsLoadAndSave) {
  auto settings = MakeSettings({});
  settings->General.service_enabled = true;
  settings->General.http_port = 8081;
  settings->General.MaxDVRCamSize = 500;
  settings->General.MaxVideoFileSize = 2000;
  TOpenServerDialog d(*settings);
  auto* service = Child<QCheckBox>(&d.dialog, "ServiceDisabledCheckBox");
  EXPECT_FALSE(service->isChecked());
  EXPECT_EQ(Child<QSpinBox>(&d.dialog, "HTTPPortSpinEdit")->value(), 8081);
  EXPECT_EQ(Child<QSpinBox>(&d.dialog, "MaxDVRSizeSpinEdit")->value(), 1024);
  EXPECT_EQ(Child<QSpinBox>(&d.dialog, "MaxFileSizeSpinEdit")->value(), 1000);
  EXPECT_EQ(Child<QLineEdit>(&d.dialog, "HTTPPasswordEdit")->echoMode(), QLineEdit::Password);

  // Checks the box, so service_enabled must come out false below.
  service->click();
  // Blanks around the user name and password are significant and must survive saving, while those
  // around the folder are trimmed.
  Child<QLineEdit>(&d.dialog, "HTTPUserNameEdit")->setText(QStringLiteral(" user "));
  Child<QLineEdit>(&d.dialog, "HTTPPasswordEdit")->setText(QStringLiteral(" pass "));
  Child<QLineEdit>(&d.dialog, "DVRBaseFolderEdit")->setText(QStringLiteral(" /srv/video/ "));
  auto* port = Child<QSpinBox>(&d.dialog, "HTTPPortSpinEdit");
  auto* portEdit = port->findChild<QLineEdit*>();
  // Selecting all first makes the typed digits replace 8081 instead of being inserted into it. The
  // typed 70000 is above the port range and is saved as 65535.
  portEdit->selectAll();
  QTest::keyClicks(portEdit, QStringLiteral("70000"));
  // Starts from a fresh object, so the edited values found in it can only have come through
  // SaveToSettings.
  TPellmarSettings out;
  d.dialog.SaveToSettings(out);
  EXPECT_FALSE(out.General.service_enabled);
  EXPECT_EQ(out.General.http_username, " user ");
  EXPECT_EQ(out.General.http_password, " pass ");
  EXPECT_EQ(out.General.base_folder, "/srv/video/");
  EXPECT_EQ(out.General.http_port, 65535);
  EXPECT_EQ(out.General.MaxDVRCamSize, 1024u);
  EXPECT_EQ(out.General.MaxVideoFileSize, 1000u);

  // The file stores these as they are, where "</" would end the element: typing refuses it.
  for (const char* name : {"HTTPUserNameEdit", "HTTPPasswordEdit", "DVRBaseFolderEdit"}) {
    auto* edit = Child<QLineEdit>(&d.dialog, name);
    edit->clear();
    // Only the "/" that directly follows "<" is dropped: "a<" stays, "/" is refused, and "b>c<" is
    // then accepted, including the final "<".
    QTest::keyClicks(edit, QStringLiteral("a</b>c<"));
    EXPECT_EQ(edit->text(), QStringLiteral("a<b>c<")) << name;
  }
}

// Runs the same edits twice, ending in Cancel and then in Ok. The list goes from cam1, cam2 to
// cam1, cam2, cam3 by adding, to front, cam2, cam3 by changing row 0, and to front, cam3 by
// deleting row 1.
TEST(ServerSettingsDialog, CancelLeavesTheCallersSettingsAndOkWritesThem) {
  for (const bool ok : {false, true}) {
    SCOPED_TRACE(ok ? "Ok" : "Cancel");
    auto settings = MakeSettings({{"cam1", "127.0.0.1", "first"}, {"cam2", "127.0.0.2", ""}});
    const auto before = FileForm(*settings);
    TModalScript script;
    // The steps follow the order in which dialogs come to the front: each click in the server
    // dialog opens another one, whose step must come next, before the server dialog gets its turn
    // again.
    script
        .Then<THikVisionSettingsDialog>(
            [](THikVisionSettingsDialog* d) { Child<QPushButton>(d, "AddBitBtn")->click(); })
        .Then<TCamSettingsDialog>(CamStep(QStringLiteral("cam3")))
        .Then<THikVisionSettingsDialog>([](THikVisionSettingsDialog* d) {
          Child<TCamsListBox>(d, "CamsListBox")->setCurrentRow(0);
          Child<QPushButton>(d, "ChangeBitBtn")->click();
        })
        .Then<TCamSettingsDialog>(CamStep(QStringLiteral("front"), true, QStringLiteral("changed")))
        .Then<THikVisionSettingsDialog>([](THikVisionSettingsDialog* d) {
          Child<TCamsListBox>(d, "CamsListBox")->setCurrentRow(1);
          Child<QPushButton>(d, "DeleteBitBtn")->click();
        })
        .Then<TMessageBoxDialog>([](TMessageBoxDialog* box) { box->OkBitBtn()->click(); })
        .Then<THikVisionSettingsDialog>([ok](THikVisionSettingsDialog* d) {
          Child<QPushButton>(d, ok ? "OkBitBtn" : "CancelBitBtn")->click();
        });
    EXPECT_EQ(ExecuteServerSettingsDialog(nullptr, *settings), ok);
    if (ok) {
      EXPECT_EQ(Names(*settings), (std::vector<std::string>{"front", "cam3"}));
      EXPECT_EQ(settings->GetItem(0)->description, "changed");
    } else {
      EXPECT_EQ(FileForm(*settings), before);
    }
  }
}

// Calls the measuring and drawing methods directly, so height and colours can be checked without a
// screenshot of the window.
TEST(ServerSettingsDialog, ListItemsAreMeasuredAndDrawnLikeTheWindowsList) {
  auto settings = MakeSettings({{"cam1", "127.0.0.1", ""},
                                {"cam2", "127.0.0.2", "first line\r\nsecond line\r\nthird line"}});
  TOpenServerDialog d(*settings);
  TCamsListBox* list = d.List();
  const int plain = list->CamsListBoxMeasureItem(0);
  const int tall = list->CamsListBoxMeasureItem(1);
  const int line = QFontMetrics(list->font()).height();
  // The rows differ only by the three description lines, so the taller one must gain about three
  // font heights; two pixels of slack are allowed.
  EXPECT_GE(tall - plain, 3 * line - 2) << plain << " " << tall;
  EXPECT_EQ(list->visualItemRect(list->item(1)).height(), tall);

  // Counts exact matches only, so blended shades at the edges of letters do not count.
  auto countColour = [](const QImage& img, QColor colour) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) n += img.pixelColor(x, y) == colour;
    return n;
  };
  const QImage selected = list->CamsListBoxDrawItem(1, tall, true).toImage();
  const QImage normal = list->CamsListBoxDrawItem(1, tall, false).toImage();
  ASSERT_EQ(selected.width(), list->viewport()->width());
  // A pixel near the corner lies outside the text and shows the background: navy for a selected
  // row, white for a normal one.
  EXPECT_EQ(selected.pixelColor(1, 1), QColor(0, 0, 128));
  EXPECT_EQ(normal.pixelColor(1, 1), QColor(Qt::white));
  EXPECT_GT(countColour(selected, QColor(0, 255, 0)), 0);  // name in lime
  EXPECT_GT(countColour(selected, QColor(Qt::white)), 0);  // address and description
  EXPECT_GT(countColour(normal, QColor(0, 128, 0)), 0);    // name in green
  EXPECT_GT(countColour(normal, QColor(Qt::black)), 0);
  EXPECT_EQ(countColour(normal, QColor(0, 255, 0)), 0);

  // The row's text holds the camera index. Text that is no index must give height 0 and a null
  // picture instead of reaching into the camera list.
  list->item(0)->setText(QStringLiteral("x"));  // not a camera index
  EXPECT_EQ(list->CamsListBoxMeasureItem(0), 0);
  EXPECT_TRUE(list->CamsListBoxDrawItem(0, 10, false).isNull());
}

// Rejecting the chooser must leave "/old" in the field; accepting it puts the chosen folder there.
TEST(ServerSettingsDialog, ArchiveFolderComesFromTheFolderChooser) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto settings = MakeSettings({});
  settings->General.base_folder = "/old";
  TOpenServerDialog d(*settings);
  auto* edit = Child<QLineEdit>(&d.dialog, "DVRBaseFolderEdit");
  QString title;
  {
    TModalScript script;
    script.Then<QFileDialog>([&](QFileDialog* f) {
      title = f->windowTitle();
      f->reject();
    });
    d.Click("RecordTagSelectBitBtn");
  }
  EXPECT_EQ(title, QStringLiteral("Выберите каталог для хранения файлов видеоархива."));
  EXPECT_EQ(edit->text(), QStringLiteral("/old"));
  {
    TModalScript script;
    script.Then<QFileDialog>([&](QFileDialog* f) {
      f->setDirectory(dir.path());
      // QFileDialog declares accept() protected, so the call goes through QDialog, where it is
      // public; being virtual, it still runs the QFileDialog version.
      static_cast<QDialog*>(f)->accept();
    });
    d.Click("RecordTagSelectBitBtn");
  }
  // Compares canonical paths, because the same temporary folder may be spelled differently, for
  // example through a symbolic link.
  EXPECT_EQ(QDir(edit->text()).canonicalPath(), QDir(dir.path()).canonicalPath());
}

}  // namespace
