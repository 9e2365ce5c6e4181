/*
 * Lets the user edit the camera list, the HTTP service and the archive limits, and hands the
 * result back only after "Ok". LoadFromSettings copies the caller's settings into Working_ and
 * fills the controls. From then on the camera handlers change Working_ at once, while the general
 * values stay in the controls until SaveToSettings reads them. Each camera handler that changes
 * the list then refreshes it and restores a selection, because rows are tied to cameras by index.
 * ExecuteServerSettingsDialog runs the sequence of load, exec and save; on cancel the working copy
 * is dropped with the dialog.
 */
#include "ui/server_settings_dialog.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include "ui/cam_settings_dialog.h"
#include "ui/cams_list_box.h"
#include "ui/message_box.h"
#include "ui/ui_common.h"

namespace {

const char* const kNameRule = "Имя камеры не может быть пустым и должно быть уникальным.";

// Camera names compare with the letters A-Z taken without case, as FindByName does.
bool SameCameraName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Moves 'a'..'z' (97..122) down by 32 to 'A'..'Z', so "cam1" equals "CAM1". Any other byte is
    // compared as it is, so Cyrillic names that differ in case count as different.
    auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

QWidget* MakePage(QTabWidget* pages, const char* name, const QString& caption, int picture,
                  const QString& explanation) {
  // Created without a parent; addTab below hands the page to the tab widget, which then owns it
  // and its controls.
  auto* page = new QWidget;
  page->setObjectName(name);
  MakePagePicture(page, 6, 7, picture);
  MakeExplanation(page, explanation, 81, 8, 495, 59);
  pages->addTab(page, caption);
  return page;
}

}  // namespace

THikVisionSettingsDialog::THikVisionSettingsDialog(QWidget* parent)
    : QDialog(parent), Working_(std::make_unique<TPellmarSettings>()) {
  setObjectName("THikVisionSettingsDialog");
  setWindowTitle(QStringLiteral("Настройки сервера видеоданных Pellmar..."));
  setFixedSize(602, 535);

  auto* pages = new QTabWidget(this);
  pages->setObjectName("PageControl");
  pages->setGeometry(5, 5, 592, 490);

  QWidget* cams = MakePage(
      pages, "CamerasTabSheet", QStringLiteral("Камеры"), 0,
      QStringLiteral("Вы видите список всех камер HikVision, которые в настоящий момент "
                     "зарегистрированы в системе. Вы можете удалить камеру, добавить камеру или "
                     "изменить параметры доступа к существующей камере."));
  MakeLabel(cams, QStringLiteral("Известные камеры:"), 8, 76, 300, 17);
  // The list keeps working on this very object, so Working_ has to exist before it and must be
  // refilled in place, never replaced, while the list lives.
  CamsListBox = new TCamsListBox(cams, Working_.get());
  CamsListBox->setGeometry(8, 94, 470, 360);
  QPushButton* add = MakeButton(cams, "AddBitBtn", QStringLiteral("Добавить..."), 486, 94, 90);
  QPushButton* del = MakeButton(cams, "DeleteBitBtn", QStringLiteral("Удалить..."), 486, 124, 90);
  QPushButton* change =
      MakeButton(cams, "ChangeBitBtn", QStringLiteral("Изменить..."), 486, 154, 90);
  connect(add, &QPushButton::clicked, this, &THikVisionSettingsDialog::OnAddCAMToList);
  connect(del, &QPushButton::clicked, this, &THikVisionSettingsDialog::OnDeleteCAM);
  connect(change, &QPushButton::clicked, this, &THikVisionSettingsDialog::OnChangeCAMSettings);
  connect(CamsListBox, &QListWidget::itemDoubleClicked, this,
          &THikVisionSettingsDialog::OnChangeCAMSettings);

  QWidget* http = MakePage(
      pages, "HTTPTabSheet", QStringLiteral("HTTP"), 2,
      QStringLiteral("Вы можете интегрировать просмотр текущего изображения от камеры по "
                     "технологии snapshot непосредственно на рабочем месте оператора. Для этого "
                     "укажите порт, который будет обслуживать HTTP запросы и условное имя "
                     "ресурса."));
  MakeLabel(http, QStringLiteral("HTTP порт:"), 8, 86, 150, 17);
  // A port outside 1..65535 cannot be served; the field is 16 bits wide.
  HTTPPortSpinEdit = new TClampSpinBox(http, "HTTPPortSpinEdit", 1, 65535, 1);
  HTTPPortSpinEdit->setGeometry(160, 82, 100, 22);
  MakeLabel(http, QStringLiteral("Имя пользователя:"), 8, 116, 150, 17);
  HTTPUserNameEdit = new QLineEdit(http);
  HTTPUserNameEdit->setObjectName("HTTPUserNameEdit");
  RefuseFileMarkup(HTTPUserNameEdit);
  HTTPUserNameEdit->setGeometry(160, 112, 220, 21);
  MakeLabel(http, QStringLiteral("Пароль:"), 8, 146, 150, 17);
  HTTPPasswordEdit = new QLineEdit(http);
  HTTPPasswordEdit->setObjectName("HTTPPasswordEdit");
  RefuseFileMarkup(HTTPPasswordEdit);
  HTTPPasswordEdit->setGeometry(160, 142, 220, 21);
  HTTPPasswordEdit->setEchoMode(QLineEdit::Password);
  ServiceDisabledCheckBox = new QCheckBox(QStringLiteral("Сервис заблокирован"), http);
  ServiceDisabledCheckBox->setObjectName("ServiceDisabledCheckBox");
  ServiceDisabledCheckBox->setGeometry(8, 178, 300, 20);
  QFont bold = ServiceDisabledCheckBox->font();
  bold.setBold(true);
  ServiceDisabledCheckBox->setFont(bold);

  QWidget* general = MakePage(
      pages, "GeneralTabSheet", QStringLiteral("Общие"), 3,
      QStringLiteral("На этой странице вы можете настроить ряд общих параметров для поддержки "
                     "работы видеосервера Dromsel."));
  QLabel* folderLabel = MakeLabel(
      general,
      QStringLiteral("Имя каталога для записи файлов видеоархива. Если имя каталога незаполнено "
                     "- будет применен алгоритм автоматического выбора каталога:"),
      8, 80, 568, 34);
  folderLabel->setWordWrap(true);
  DVRBaseFolderEdit = new QLineEdit(general);
  DVRBaseFolderEdit->setObjectName("DVRBaseFolderEdit");
  RefuseFileMarkup(DVRBaseFolderEdit);
  DVRBaseFolderEdit->setGeometry(8, 120, 470, 21);
  QPushButton* browse =
      MakeButton(general, "RecordTagSelectBitBtn", QStringLiteral("Выбрать..."), 486, 118, 90);
  connect(browse, &QPushButton::clicked, this, &THikVisionSettingsDialog::OnSelectDVRBaseFolder);
  MakeLabel(general, QStringLiteral("Максимальный размер видеоархива на одну камеру (Мб):"), 8, 160,
            420, 17);
  MaxDVRSizeSpinEdit = new TClampSpinBox(general, "MaxDVRSizeSpinEdit", 1024, 100000, 1024);
  MaxDVRSizeSpinEdit->setGeometry(436, 156, 100, 22);
  MakeLabel(general, QStringLiteral("Максимальный размер видеофайла (Мб):"), 8, 190, 420, 17);
  MaxFileSizeSpinEdit = new TClampSpinBox(general, "MaxFileSizeSpinEdit", 50, 1000, 50);
  MaxFileSizeSpinEdit->setGeometry(436, 186, 100, 22);

  pages->setCurrentIndex(0);

  QPushButton* ok = MakeButton(this, "OkBitBtn", QStringLiteral("Ok"), 436, 503);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  QPushButton* cancel = MakeButton(this, "CancelBitBtn", QStringLiteral("Cancel"), 518, 503);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Members are destroyed before the QDialog base deletes its child widgets, so without the explicit
// delete the list would outlive Working_. Deleting a child also takes it off its parent's list, so
// the base does not delete it again.
THikVisionSettingsDialog::~THikVisionSettingsDialog() {
  // The list draws from Working_: let it go first.
  delete CamsListBox;
  CamsListBox = nullptr;
}

// Working_ is filled first because RefreshCamList shows the cameras from it. The first camera is
// selected at the end, or the list is disabled when there is none.
void THikVisionSettingsDialog::LoadFromSettings(const TPellmarSettings& settings) {
  Working_->Assign(settings);
  const THikVisionGeneralSettings& g = settings.General;
  HTTPPortSpinEdit->setValue(g.http_port);
  HTTPUserNameEdit->setText(ToQ(g.http_username));
  HTTPPasswordEdit->setText(ToQ(g.http_password));
  // The box says "blocked" while the setting says "enabled", so the value is inverted here and
  // again in SaveToSettings.
  ServiceDisabledCheckBox->setChecked(!g.service_enabled);
  DVRBaseFolderEdit->setText(ToQ(g.base_folder));
  // The setting is unsigned and the spin box takes an int: without the cap, 3000000000 would
  // arrive as -1294967296 instead of 2147483647.
  MaxDVRSizeSpinEdit->setValue(static_cast<int>(std::min<uint32_t>(g.MaxDVRCamSize, INT32_MAX)));
  MaxFileSizeSpinEdit->setValue(
      static_cast<int>(std::min<uint32_t>(g.MaxVideoFileSize, INT32_MAX)));
  RefreshCamList();
  SelectAndEnable(0);
}

void THikVisionSettingsDialog::SaveToSettings(TPellmarSettings& settings) {
  // The whole copy comes first, so that it cannot overwrite the general values taken from the
  // controls after it.
  settings.Assign(*Working_);
  THikVisionGeneralSettings& g = settings.General;
  // A port in the box's range of 1 to 65535 passes the mask unchanged.
  g.http_port = static_cast<uint16_t>(HTTPPortSpinEdit->CurrentValue() & 0xFFFF);
  g.http_username = ToStd(HTTPUserNameEdit->text());
  g.http_password = ToStd(HTTPPasswordEdit->text());
  g.service_enabled = !ServiceDisabledCheckBox->isChecked();
  // The folder is trimmed, unlike the user name and password, so a field holding only blanks is
  // stored as empty, which the page describes as automatic choice of the folder.
  g.base_folder = ToStd(TrimBlanks(DVRBaseFolderEdit->text()));
  g.MaxDVRCamSize = static_cast<uint32_t>(MaxDVRSizeSpinEdit->CurrentValue());
  g.MaxVideoFileSize = static_cast<uint32_t>(MaxFileSizeSpinEdit->CurrentValue());
}

void THikVisionSettingsDialog::RefreshCamList() { CamsListBox->RefreshCamList(); }

void THikVisionSettingsDialog::SelectAndEnable(int index) {
  const int count = CamsListBox->count();
  // After the last of three cameras (index 2) is deleted, count is 2 and the clamp gives 1, the
  // new last row. With no rows the upper bound would be -1, below the lower one, which std::clamp
  // does not allow; hence the test.
  if (count > 0) CamsListBox->setCurrentRow(std::clamp(index, 0, count - 1));
  CamsListBox->setEnabled(count > 0);
}

// The index is read back from the row's text, so that text has to stay a plain decimal number. A
// result other than -1 has been checked with GetItem, which lets OnChangeCAMSettings use the
// pointer without a test of its own.
int THikVisionSettingsDialog::SelectedCamera() const {
  const QListWidgetItem* item = CamsListBox->currentItem();
  // An item can be current without being selected; only a selected one counts.
  if (!item || !item->isSelected()) return -1;
  bool ok = false;
  const int index = item->text().toInt(&ok);
  return ok && Working_->GetItem(index) ? index : -1;
}

void THikVisionSettingsDialog::NameError() {
  ErrorBox(this, QStringLiteral("Ошибка"), QString::fromUtf8(kNameRule), true, false);
}

void THikVisionSettingsDialog::OnAddCAMToList() {
  THikVisionCAMSettings record;
  SetCAMDefaults(record);
  // An emptied name adds nothing and says nothing.
  if (!ExecuteCamSettingsDialog(this, record) || record.name.empty()) return;
  int32_t found = -1;
  // Only the yes or no matters here, not the index found. A name already taken shows the rule and
  // the entered record is discarded.
  if (Working_->FindByName(record.name, found)) {
    NameError();
    return;
  }
  Working_->AddCamera(record);
  RefreshCamList();
  SelectAndEnable(CamsListBox->count() - 1);
}

void THikVisionSettingsDialog::OnChangeCAMSettings() {
  const int index = SelectedCamera();
  if (index < 0) return;
  THikVisionCAMSettings* stored = Working_->GetItem(index);
  THikVisionCAMSettings edited;
  // The dialog edits a copy, so neither cancel nor a refused name touches the stored camera.
  CopyCAMSettings(*stored, edited);
  if (!ExecuteCamSettingsDialog(this, edited)) return;
  int32_t found = -1;
  // The camera's own name must pass without the lookup, because FindByName would find this same
  // camera. Changing "cam1" to "CAM1" is therefore accepted, while a name held by another camera
  // is refused. Unlike in OnAddCAMToList, an empty name is reported.
  const bool accepted = !edited.name.empty() && (SameCameraName(edited.name, stored->name) ||
                                                 !Working_->FindByName(edited.name, found));
  if (!accepted) {
    NameError();
    return;
  }
  CopyCAMSettings(edited, *stored);
  RefreshCamList();
  SelectAndEnable(index);
}

void THikVisionSettingsDialog::OnDeleteCAM() {
  const int index = SelectedCamera();
  if (index < 0) return;
  if (QuestionBox(this, QStringLiteral("Внимание"),
                  QStringLiteral("Вы действительно хотите удалить камеру из списка активных "
                                 "камер?"),
                  true, true) != kMessageBoxYes)
    return;
  Working_->FreeAt(index);
  RefreshCamList();
  // The same index now points to the camera that followed the deleted one, or to the last if none
  // did.
  SelectAndEnable(index);
}

void THikVisionSettingsDialog::OnSelectDVRBaseFolder() {
  QString path = DVRBaseFolderEdit->text();
  // The result can be ignored: on cancel path still holds the field's own text, so writing it back
  // changes nothing.
  BrowseForFolder(this, QStringLiteral("Выберите каталог для хранения файлов видеоархива."), path);
  if (!path.isEmpty()) DVRBaseFolderEdit->setText(path);
}

bool BrowseForFolder(QWidget* parent, const QString& prompt, QString& path) {
  const QString chosen = QFileDialog::getExistingDirectory(parent, prompt, QStringLiteral("/"),
                                                           QFileDialog::ShowDirsOnly);
  if (chosen.isEmpty()) return false;
  path = chosen;
  return true;
}

bool ExecuteServerSettingsDialog(QWidget* parent, TPellmarSettings& settings,
                                 std::vector<TUnsavableValue>* unsavable) {
  THikVisionSettingsDialog dialog(parent);
  dialog.LoadFromSettings(settings);
  if (dialog.exec() != QDialog::Accepted) return false;
  dialog.SaveToSettings(settings);
  // Two sources are needed. Working_ still has the general values as loaded, since the controls
  // are written to settings only, and the cameras in settings have already been through the copy
  // that may change them. A negative Camera marks a general value.
  if (unsavable != nullptr) {
    // The general values are copied exactly; the cameras' are taken from the working copy.
    for (TUnsavableValue& v : ValuesChangedBySave(settings))
      if (v.Camera < 0) unsavable->push_back(std::move(v));
    for (TUnsavableValue& v : ValuesChangedBySave(dialog.Working()))
      if (v.Camera >= 0) unsavable->push_back(std::move(v));
  }
  return true;
}
