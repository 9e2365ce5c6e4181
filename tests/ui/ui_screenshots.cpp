// Writes a picture of every dialog (each page and each kind panel) into a folder, for
// looking at the forms side by side with their description:
//   xvfb-run -a ui_screenshots OUTDIR
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QListWidget>
#include <QFileDialog>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "conditions/event_info.h"
#include "external/camera_sdk/camera_backend.h"
#include "external/camera_sdk/fake_camera_backend.h"
#include "settings/pellmar_settings.h"
#include "ui/cam_settings_dialog.h"
#include "ui/conditions_editor_dialog.h"
#include "ui/message_box.h"
#include "ui/server_settings_dialog.h"
#include "ui/test_dialog.h"
#include "ui/ui_common.h"

namespace {

// Output folder, set in main before the first picture is saved; as a global it is also reachable
// from the timer's lambda, which captures nothing.
QString gOut;

// The wait lets the event loop lay out and paint the window before it is grabbed. Calling this
// again for a visible dialog is fine, so one dialog can be saved page by page.
void Save(QWidget* w, const QString& name) {
  w->show();
  QTest::qWait(50);
  w->grab().save(gOut + "/" + name + ".png");
}

// Fills in the tags, the login and one condition as well, so that the pages have something to
// show. The condition is a range from 10 to 90 on DG1_200, stored in the camera as text.
THikVisionCAMSettings SampleCamera(const char* name, const char* address, const char* description) {
  THikVisionCAMSettings cam;
  SetCAMDefaults(cam);
  cam.name = name;
  cam.ip_address = address;
  cam.description = description;
  cam.CheckConnectionTagName = "CAM1_LINK";
  cam.RecordStateTagName = "CAM1_REC";
  cam.password = "secret";
  cam.user_name = "admin";
  TEventInfoClass ev;
  ev.EventType = etInRange;
  ev.DataStr = "DG1_200";
  ev.LowRange = 10;
  ev.HiRange = 90;
  ev.UseMaxWorkRange = 1;
  cam.conditions = ev.SaveToString();
  return cam;
}

}  // namespace

// Takes the dialogs one after another, each in its own block, so that a dialog is destroyed before
// the next one is made.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  InstallQtTranslations();  // as the program does: Qt's own dialogs in Russian
  gOut = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  // Saving a picture does not create missing folders, so the path is made first.
  QDir().mkpath(gOut);

  const TMessageBoxPicture pictures[] = {TMessageBoxPicture::Question, TMessageBoxPicture::Error,
                                         TMessageBoxPicture::Information};
  const char* const names[] = {"message_question", "message_error", "message_information"};
  // The index ties together the picture kind, the file name and the texts chosen below; the three
  // must stay in the same order.
  for (int i = 0; i < 3; ++i) {
    TMessageBoxDialog box(nullptr);
    if (i == 0)
      box.Setup(QStringLiteral("Внимание"),
                QStringLiteral("Вы действительно хотите удалить камеру из списка активных камер?"),
                true, true, pictures[i]);
    else if (i == 1)
      box.Setup(QStringLiteral("Ошибка"),
                QStringLiteral("Ошибка конвертации строки в число с плавающей запятой."), false,
                false, pictures[i]);
    else
      box.Setup(QStringLiteral("Информация"),
                QStringLiteral("Для активации новых настроек необходимо перезапустить сервер "
                               "видеонаблюдения."),
                true, false, pictures[i]);
    Save(&box, names[i]);
  }

  {
    TCamSettingsDialog d(nullptr);
    d.LoadFromSettings(SampleCamera("Ворота", "127.0.0.5", "Въезд на территорию"));
    auto* pages = d.findChild<QTabWidget*>("PageControl");
    for (int i = 0; i < pages->count(); ++i) {
      pages->setCurrentIndex(i);
      // File numbers start at 1 while page indexes start at 0, so page 0 becomes cam_settings_1.
      Save(&d, QStringLiteral("cam_settings_%1").arg(i + 1));
    }
  }
  {
    TPellmarSettings s;
    s.AddCamera(SampleCamera("Ворота", "127.0.0.5", "Въезд на территорию"));
    // A line break and a long second line show how the list draws a tall item; the next camera has
    // no description and gives the shortest one.
    s.AddCamera(SampleCamera("Склад", "127.0.0.6",
                             "Склад готовой продукции\r\nвторой этаж, камера у входа в "
                             "помещение, смотрит на ворота погрузки"));
    s.AddCamera(SampleCamera("Cam3", "127.0.0.7", ""));
    THikVisionSettingsDialog d(nullptr);
    d.LoadFromSettings(s);
    auto* pages = d.findChild<QTabWidget*>("PageControl");
    for (int i = 0; i < pages->count(); ++i) {
      pages->setCurrentIndex(i);
      Save(&d, QStringLiteral("server_settings_%1").arg(i + 1));
    }
  }
  {
    TConditionsEditorDialog d(nullptr);
    TEventInfoClass ev;
    // Starts from a filled event with two tags, so the panels are not all pictured empty.
    ev.EventType = etChanged;
    ev.DataStr = "DG1_200;DG1_201;";
    d.LoadEvent(ev);
    auto* kinds = d.findChild<QComboBox*>("EventTypesComboBox");
    // Goes through each entry of the combo box, so a kind added there gets its picture without a
    // change here. These files are numbered from 0.
    for (int i = 0; i < kinds->count(); ++i) {
      kinds->setCurrentIndex(i);
      Save(&d, QStringLiteral("conditions_editor_%1").arg(i));
    }
  }
  {
    auto backend = std::make_shared<TFakeCameraBackend>();
    // The address, user and password match those of SampleCamera, so this test logs in and the
    // next one, with an empty address, fails.
    backend->AddCamera("127.0.0.5", "admin", "secret");
    SetCameraBackend(backend);
    THikVisionTestDialog d(nullptr, SampleCamera("Ворота", "127.0.0.5", ""));
    d.show();
    while (!d.TestFinished()) QTest::qWait(10);
    // Without a pushed frame the video panel would have no picture to show; a negative handle
    // means there is no view to feed.
    if (d.Session().RealPlayHandle >= 0) backend->PushFrame(d.Session().RealPlayHandle);
    Save(&d, QStringLiteral("test_dialog"));
  }
  {
    THikVisionTestDialog d(nullptr, SampleCamera("Ворота", "", ""));
    d.show();
    while (!d.TestFinished()) QTest::qWait(10);
    Save(&d, QStringLiteral("test_dialog_failed"));
  }
  // Uninstalls the fake once both test dialogs are gone.
  SetCameraBackend(nullptr);
  {
    // The folder browser of the server settings dialog, as "..." opens it.
    QTimer::singleShot(300, [] {
      // Runs from the event loop of the open browser, since the timer is started before the
      // blocking call below. The cast gives null if another window, or none, is the active modal
      // one.
      if (auto* browser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
        browser->grab().save(gOut + "/folder_browser.png");
        // Closes the browser so that BrowseForFolder returns and the program can end without a
        // user.
        browser->reject();
      }
    });
    QString path = QStringLiteral("/tmp");
    BrowseForFolder(nullptr, QStringLiteral("Выберите каталог для хранения файлов видеоархива."),
                    path);
  }
  return 0;
}
