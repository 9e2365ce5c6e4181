#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include "settings/pellmar_settings.h"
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

}  // namespace
