#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include "settings/pellmar_settings.h"
#include "settings/xml_data.h"
#include "ui/message_box.h"
#include "ui/server_settings_dialog.h"
#include "ui/settings_button.h"
#include "ui_test_support.h"

namespace {

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The settings file holds one camera and port 8081.
class SettingsButton : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    file_ = dir_.filePath(QStringLiteral("pellmar_video_server.xml"));
    TPellmarSettings s;
    THikVisionCAMSettings cam;
    SetCAMDefaults(cam);
    cam.name = "gate";
    s.AddCamera(cam);
    s.General.http_port = 8081;
    ASSERT_TRUE(s.SaveToFile(file_.toStdString()));
  }
  // The server dialog step: checks it shows the file's camera, types the port, then Ok
  // or Cancel.
  static std::function<void(THikVisionSettingsDialog*)> Edit(bool ok) {
    return [ok](THikVisionSettingsDialog* d) {
      EXPECT_EQ(d->Working().Count(), 1);
      auto* port = Child<QSpinBox>(d, "HTTPPortSpinEdit");
      EXPECT_EQ(port->value(), 8081);
      auto* edit = port->findChild<QLineEdit*>();
      edit->selectAll();
      QTest::keyClicks(edit, QStringLiteral("9090"));
      Child<QPushButton>(d, ok ? "OkBitBtn" : "CancelBitBtn")->click();
    };
  }

  // The file saved after Edit(true): port 9090 and one camera, whose password is returned.
  std::string SavedPassword() const {
    TPellmarSettings saved;
    EXPECT_TRUE(saved.LoadFromFile(file_.toStdString()));
    EXPECT_EQ(saved.General.http_port, 9090);
    EXPECT_EQ(saved.Count(), 1);
    return saved.Count() == 1 ? saved.GetItem(0)->password : std::string("(no camera)");
  }

  QTemporaryDir dir_;
  QString file_;
};

TEST_F(SettingsButton, ConfirmedSettingsAreSavedAndARestartIsAskedFor) {
  QString caption, text;
  bool bold = false, oneButton = false;
  TModalScript script;
  script.Then<THikVisionSettingsDialog>(Edit(true))
      .Then<TMessageBoxDialog>([&](TMessageBoxDialog* box) {
        oneButton = !box->CancelBitBtn()->isVisible();
        EXPECT_EQ(box->Picture(), TMessageBoxPicture::Information);
        caption = box->windowTitle();
        text = box->MessageLabel()->text();
        bold = box->MessageLabel()->font().bold();
        box->OkBitBtn()->click();
      });
  RunSettingsButton(nullptr, file_.toStdString());
  EXPECT_EQ(caption, QStringLiteral("Информация"));
  EXPECT_EQ(text, QStringLiteral("Для активации новых настроек необходимо перезапустить сервер "
                                 "видеонаблюдения."));
  EXPECT_TRUE(bold);
  EXPECT_TRUE(oneButton);
  TPellmarSettings saved;
  ASSERT_TRUE(saved.LoadFromFile(file_.toStdString()));
  EXPECT_EQ(saved.General.http_port, 9090);
  ASSERT_EQ(saved.Count(), 1);
  EXPECT_EQ(saved.GetItem(0)->name, "gate");
}

TEST_F(SettingsButton, CancelLeavesTheFileAsItWas) {
  const QByteArray before = ReadAll(file_);
  TModalScript script;
  script.Then<THikVisionSettingsDialog>(Edit(false));
  RunSettingsButton(nullptr, file_.toStdString());
  EXPECT_EQ(ReadAll(file_), before);
}

TEST_F(SettingsButton, AFileThatCannotBeWrittenIsReportedInsteadOfTheRestartNotice) {
  // The file's folder goes away while the dialog is open.
  QString text;
  TModalScript script;
  script
      .Then<THikVisionSettingsDialog>([this](THikVisionSettingsDialog* d) {
        ASSERT_TRUE(QDir(dir_.path()).removeRecursively());
        Child<QPushButton>(d, "OkBitBtn")->click();
      })
      .Then<TMessageBoxDialog>([&](TMessageBoxDialog* box) {
        EXPECT_EQ(box->Picture(), TMessageBoxPicture::Error);
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Ошибка"));
        text = box->MessageLabel()->text();
        box->OkBitBtn()->click();
      });
  RunSettingsButton(nullptr, file_.toStdString());
  EXPECT_TRUE(text.startsWith(QStringLiteral("Не удалось сохранить настройки")))
      << text.toStdString();
  EXPECT_FALSE(QFile::exists(file_));
}

// The file as another tool of the SCADA family writes it: camera "gate" with a password
// holding '<'.
void WriteForeignFile(const QString& path, const std::string& password) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  const std::string text =
      "<pellmar_video_server>\r\n<general><http_port>8081</http_port></general>\r\n"
      "<hikvision><cam><name>gate</name><password>" +
      password + "</password></cam></hikvision>\r\n</pellmar_video_server>\r\n";
  f.write(text.data(), static_cast<qint64>(text.size()));
}

// An unrelated change in the dialogs keeps a password another tool wrote with '<' in it,
// without a question.
TEST_F(SettingsButton, APasswordHoldingLessThanIsKeptByAnUnrelatedChange) {
  WriteForeignFile(file_, "pa<ss");
  TModalScript script;
  script.Then<THikVisionSettingsDialog>(Edit(true))
      .Then<TMessageBoxDialog>([](TMessageBoxDialog* box) {
        EXPECT_EQ(box->Picture(), TMessageBoxPicture::Information);
        box->OkBitBtn()->click();
      });
  RunSettingsButton(nullptr, file_.toStdString());
  EXPECT_EQ(SavedPassword(), "pa<ss");
}

// A value the file cannot hold as it is is named before the save (not the value itself);
// "Нет" writes nothing, "Да" saves it changed as the question said.
TEST_F(SettingsButton, AValueASaveWouldChangeIsAskedAboutFirst) {
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    WriteForeignFile(file_, "Se</cret");
    const QByteArray before = ReadAll(file_);
    QString text;
    TModalScript script;
    script.Then<THikVisionSettingsDialog>(Edit(true))
        .Then<TMessageBoxDialog>([&](TMessageBoxDialog* box) {
          EXPECT_EQ(box->Picture(), TMessageBoxPicture::Question);
          EXPECT_EQ(box->windowTitle(), QStringLiteral("Внимание"));
          text = box->MessageLabel()->text();
          (yes ? box->OkBitBtn() : box->CancelBitBtn())->click();
        });
    if (yes)
      script.Then<TMessageBoxDialog>([](TMessageBoxDialog* box) { box->OkBitBtn()->click(); });
    RunSettingsButton(nullptr, file_.toStdString());
    EXPECT_TRUE(text.contains(QStringLiteral("• камера «gate», password: символ «<» перед «/»")))
        << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("cret"))) << "the password was shown";
    if (yes) {
      EXPECT_EQ(SavedPassword(), "Se/cret");
    } else {
      EXPECT_EQ(ReadAll(file_), before);
    }
  }
}

// A file too large to read is not opened for editing, so no save can replace it by the
// defaults.
TEST_F(SettingsButton, AFileOverTheSizeLimitIsNotOpenedForEditing) {
  ASSERT_TRUE(QFile::resize(file_, static_cast<qint64>(kMaxSettingsFileBytes) + 1));
  QString text;
  TModalScript script;
  script.Then<TMessageBoxDialog>([&](TMessageBoxDialog* box) {
    EXPECT_EQ(box->Picture(), TMessageBoxPicture::Error);
    text = box->MessageLabel()->text();
    box->OkBitBtn()->click();
  });
  RunSettingsButton(nullptr, file_.toStdString());
  EXPECT_TRUE(text.contains(QStringLiteral("больше 16 МБ и не прочитан"))) << text.toStdString();
  EXPECT_EQ(QFileInfo(file_).size(), static_cast<qint64>(kMaxSettingsFileBytes) + 1);
}

}  // namespace
