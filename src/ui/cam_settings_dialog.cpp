/*
 * Builds and runs the modal window in which one camera's settings are edited on four tab pages.
 * LoadFromSettings copies a camera record into the controls and SaveToSettings reads them back, so
 * a setting added to one belongs in the other too. The recording condition works differently:
 * Event_ holds it, and ConditionsMemo merely shows its text. ExecuteCamSettingsDialog ties the
 * steps together as load, exec and save, and writes to the caller's record only after Ok.
 */
#include "ui/cam_settings_dialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <climits>

#include "conditions/event_info.h"
#include "external/scada_runtime/qeb_runtime.h"
#include "ui/conditions_editor_dialog.h"
#include "ui/message_box.h"
#include "ui/test_dialog.h"
#include "ui/ui_common.h"

namespace {

// Labels beside a one-line edit sit (21 - 17) / 2 = 2 pixels lower to be centred on it, as with
// the name label at y 82 and its edit at 80.
constexpr int kLabelH = 17;
constexpr int kEditH = 21;

// Each one-line edit of the window is made here and so goes through RefuseFileMarkup; an edit
// built directly would miss that call.
QLineEdit* MakeEdit(QWidget* parent, const char* name, int x, int y, int w) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setGeometry(x, y, w, kEditH);
  RefuseFileMarkup(e);
  return e;
}

QCheckBox* MakeCheck(QWidget* parent, const char* name, const QString& caption, int x, int y,
                     int w) {
  auto* c = new QCheckBox(caption, parent);
  c->setObjectName(name);
  c->setGeometry(x, y, w, 20);
  QFont f = c->font();
  f.setBold(true);
  c->setFont(f);
  return c;
}

// In each call below, unreadable lies within minimum to maximum, for example 1 for the range 1 to
// 50. Keep that when changing a range, since SaveToSettings narrows some of these values to 16
// bits.
TClampSpinBox* MakeSpin(QWidget* parent, const char* name, int minimum, int maximum, int unreadable,
                        int x, int y, int w = 100) {
  auto* s = new TClampSpinBox(parent, name, minimum, maximum, unreadable);
  s->setGeometry(x, y, w, 22);
  return s;
}

// The explanation starts at y 8, so the default height of 59 ends at 67. Pages with longer text
// pass more height and start their controls lower: 72 ends at 80 with the first control at 88, and
// 110 ends at 118 with the first at 130.
QWidget* MakePage(QTabWidget* pages, const char* name, const QString& caption, int picture,
                  const QString& explanation, int explanationHeight = 59) {
  auto* page = new QWidget;
  page->setObjectName(name);
  MakePagePicture(page, 6, 7, picture);
  MakeExplanation(page, explanation, 81, 8, 490, explanationHeight);
  // The page is created without a parent; addTab hands it to the tab widget, which then deletes it
  // together with the controls placed on it.
  pages->addTab(page, caption);
  return page;
}

}  // namespace

TCamSettingsDialog::TCamSettingsDialog(QWidget* owner)
    : QDialog(owner), Event_(std::make_unique<TEventInfoClass>()) {
  setObjectName("TCamSettingsDialog");
  setWindowTitle(QStringLiteral("Настройка камеры HickVision..."));
  // Controls sit at fixed pixel positions with no layout to move them, so the window must not be
  // resized. A new control needs room made for it by hand.
  setFixedSize(594, 455);

  Pages_ = new QTabWidget(this);
  Pages_->setObjectName("PageControl");
  Pages_->setGeometry(5, 5, 584, 410);

  QWidget* general = MakePage(
      Pages_, "GeneralTabSheet", QStringLiteral("Общие"), 0,
      QStringLiteral("Для доступа к камере необходимо указать ее IP адрес, имя пользователя и "
                     "пароль доступа. Важным параметром является имя камеры. Под этим именем "
                     "будет создан каталог на сервере видеоархивации."));
  MakeLabel(general, QStringLiteral("Имя камеры:"), 8, 82, 150, kLabelH);
  CAMNameEdit = MakeEdit(general, "CAMNameEdit", 160, 80, 250);
  MakeLabel(general, QStringLiteral("Описание:"), 8, 110, 150, kLabelH);
  CAMDescriptionMemo = new QPlainTextEdit(general);
  CAMDescriptionMemo->setObjectName("CAMDescriptionMemo");
  CAMDescriptionMemo->setGeometry(160, 108, 405, 90);
  MakeLabel(general, QStringLiteral("IP адрес:"), 8, 212, 150, kLabelH);
  IPAddressEdit = MakeEdit(general, "IPAddressEdit", 160, 210, 250);
  MakeLabel(general, QStringLiteral("Имя пользователя:"), 8, 240, 150, kLabelH);
  UserNameEdit = MakeEdit(general, "UserNameEdit", 160, 238, 250);
  MakeLabel(general, QStringLiteral("Пароль:"), 8, 268, 150, kLabelH);
  PasswordEdit = MakeEdit(general, "PasswordEdit", 160, 266, 250);
  // This hides the characters on screen only; text() still returns what was typed, which is what
  // SaveToSettings reads.
  PasswordEdit->setEchoMode(QLineEdit::Password);
  EnabledCheckBox =
      MakeCheck(general, "EnabledCheckBox", QStringLiteral("Камера активна"), 160, 298, 250);
  QPushButton* test = MakeButton(general, "TestBitBtn", QStringLiteral("Проверить соединение..."),
                                 390, 340, 175, 25);
  connect(test, &QPushButton::clicked, this, &TCamSettingsDialog::OnTestConnection);

  QWidget* link = MakePage(
      Pages_, "LinkTabSheet", QStringLiteral("Связь"), 1,
      QStringLiteral("Видеодрайвер будет постоянно контролировать связь с IP-камерой HickVision "
                     "отправляя камере ICMP запросы. Если камера отвечает на запросы - связь "
                     "считается установленной. В случае потери связи значение выбранного вами "
                     "тега будет установлено в значение 1."),
      72);
  ICMPCheckBox = MakeCheck(link, "ICMPCheckBox",
                           QStringLiteral("Использовать ICMP для проверки связи"), 8, 88, 400);
  MakeLabel(link, QStringLiteral("ICMP таймаут:"), 8, 122, 250, kLabelH);
  ICMPTimeOutSpinEdit = MakeSpin(link, "ICMPTimeOutSpinEdit", 0, 10000, 0, 260, 118);
  MakeLabel(link, QStringLiteral("Кол-во попыток соединения:"), 8, 152, 250, kLabelH);
  ICMPTryCounterSpinEdit = MakeSpin(link, "ICMPTryCounterSpinEdit", 1, 50, 1, 260, 148);
  MakeLabel(link, QStringLiteral("Имя тега для контроля связи:"), 8, 184, 400, kLabelH);
  ControlConnectionTagNameEdit = MakeEdit(link, "ControlConnectionTagNameEdit", 8, 204, 400);
  QPushButton* tagSelect =
      MakeButton(link, "TagSelectBitBtn", QStringLiteral("Выбрать..."), 416, 202);
  // Both tag buttons share one handler and differ just in the edit they pass as the target of the
  // chosen name.
  connect(tagSelect, &QPushButton::clicked, this,
          [this] { OnTagControlSelection(ControlConnectionTagNameEdit); });

  QWidget* snapshot = MakePage(
      Pages_, "SnapShotTabSheet", QStringLiteral("SnapShot"), 2,
      QStringLiteral("Если камера активна, видеодрайвер позволит получать моментальное значение "
                     "кадра по технологии snapshot. Для уменьшения сетевого трафика размер "
                     "snapshot будет изменен на оптимальный для вашего проекта. Для приведения "
                     "размера будут использованы алгоритмы сглаживания. Доступ к кадру "
                     "предоставляется по URL вида "
                     "http://<ip_address>:<ip_port>/<cam_name>/snapshot.jpg"),
      110);
  HTTPEnabledCheckBox = MakeCheck(snapshot, "HTTPEnabledCheckBox",
                                  QStringLiteral("Доступ по HTTP разрешен"), 8, 130, 400);
  MakeLabel(snapshot, QStringLiteral("Размер shapshot:"), 8, 164, 150, kLabelH);
  WidthSpinEdit = MakeSpin(snapshot, "WidthSpinEdit", 100, 5000, 100, 160, 160, 80);
  MakeLabel(snapshot, QStringLiteral("X"), 248, 164, 12, kLabelH);
  HeightSpinEdit = MakeSpin(snapshot, "HeightSpinEdit", 100, 5000, 100, 264, 160, 80);

  QWidget* archive = MakePage(
      Pages_, "ArchiveTabSheet", QStringLiteral("Архив"), 3,
      QStringLiteral("По возникновению сигнала тревоги видеодрайвер начнет сохранение "
                     "видеоинформации в архив. Укажите условия сохранения видеоархива и время "
                     "записи после возникновения сигнала."));
  MakeLabel(archive, QStringLiteral("Условие начала записи:"), 8, 78, 400, kLabelH);
  ConditionsMemo = new QPlainTextEdit(archive);
  ConditionsMemo->setObjectName("ConditionsMemo");
  ConditionsMemo->setGeometry(8, 96, 470, 84);
  // The box shows a rendering of Event_, and nothing reads it back. Text typed here would be lost
  // on saving, so changes go through the editor and clear buttons.
  ConditionsMemo->setReadOnly(true);
  QPushButton* clear =
      MakeButton(archive, "ClearConditionsBitBtn", QStringLiteral("Очистить"), 486, 96, 85);
  connect(clear, &QPushButton::clicked, this, &TCamSettingsDialog::ClearConditionsBitBtnClick);
  QPushButton* editor = MakeButton(archive, "EditSavingConditionsBitBtn",
                                   QStringLiteral("Редактор..."), 486, 126, 85);
  connect(editor, &QPushButton::clicked, this, &TCamSettingsDialog::OnEditSavingConditionsBitBtn);
  MakeLabel(archive, QStringLiteral("Время записи архива: (сек):"), 8, 196, 300, kLabelH);
  // The range is that of int itself, so this box and the next one set no limit of their own, and
  // negative numbers can be entered.
  SavingIntervalSpinEdit =
      MakeSpin(archive, "SavingIntervalSpinEdit", INT_MIN, INT_MAX, 0, 320, 192, 110);
  MakeLabel(archive, QStringLiteral("Мах. время непрерывной записи: (мин):"), 8, 226, 310, kLabelH);
  MaxContiniousRecordTimeSpinEdit =
      MakeSpin(archive, "MaxContiniousRecordTimeSpinEdit", INT_MIN, INT_MAX, 0, 320, 222, 110);
  MakeLabel(archive, QStringLiteral("Имя тега для контроля записи:"), 8, 256, 400, kLabelH);
  RecordStateTagNameEdit = MakeEdit(archive, "RecordStateTagNameEdit", 8, 276, 400);
  QPushButton* recordSelect =
      MakeButton(archive, "RecordTagSelectBitBtn", QStringLiteral("Выбрать..."), 416, 274);
  connect(recordSelect, &QPushButton::clicked, this,
          [this] { OnTagControlSelection(RecordStateTagNameEdit); });
  SaveArchiveCheckBox = MakeCheck(archive, "SaveArchiveCheckBox",
                                  QStringLiteral("Сохранять видеоархив"), 8, 310, 400);

  Pages_->setCurrentIndex(0);

  QPushButton* ok = MakeButton(this, "OkBitBtn", QStringLiteral("Ok"), 428, 424);
  // Enter presses Ok by default.
  ok->setDefault(true);
  // accept just ends exec with Accepted; the values are copied to the camera afterwards, in
  // ExecuteCamSettingsDialog.
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  QPushButton* cancel = MakeButton(this, "CancelBitBtn", QStringLiteral("Cancel"), 510, 424);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Defined here, where event_info.h is included, because destroying the unique_ptr in Event_ needs
// the complete type.
TCamSettingsDialog::~TCamSettingsDialog() = default;

// Fills every control and Event_ from camera, which stays unchanged. It has to run before exec, or
// the window opens with the controls' initial values and Ok would store those.
void TCamSettingsDialog::LoadFromSettings(const THikVisionCAMSettings& camera) {
  CAMNameEdit->setText(ToQ(camera.name));
  // The description is converted between its stored line form and the memo's; ToStoredLines in
  // SaveToSettings is the way back.
  CAMDescriptionMemo->setPlainText(FromStoredLines(camera.description));
  IPAddressEdit->setText(ToQ(camera.ip_address));
  UserNameEdit->setText(ToQ(camera.user_name));
  PasswordEdit->setText(ToQ(camera.password));
  EnabledCheckBox->setChecked(camera.enabled);
  ICMPCheckBox->setChecked(camera.icmp_enabled);
  ICMPTimeOutSpinEdit->setValue(camera.icmp_timeout);
  ICMPTryCounterSpinEdit->setValue(camera.ICMPTryCountLimit);
  ControlConnectionTagNameEdit->setText(ToQ(camera.CheckConnectionTagName));
  HTTPEnabledCheckBox->setChecked(camera.http_enabled);
  WidthSpinEdit->setValue(camera.shapshot_width);
  HeightSpinEdit->setValue(camera.shapshot_height);
  SavingIntervalSpinEdit->setValue(camera.saving_time);
  MaxContiniousRecordTimeSpinEdit->setValue(camera.MaxContinuousSavingTime);
  RecordStateTagNameEdit->setText(ToQ(camera.RecordStateTagName));
  SaveArchiveCheckBox->setChecked(camera.save_data);
  // Event_ is loaded first because the text shown on the next line is produced from it.
  Event_->LoadFromString(camera.conditions);
  ConditionsMemo->setPlainText(ToQ(Event_->GetConditionText()));
}

// Writes the current state of the controls into camera, whether or not Ok was pressed. The
// connection test relies on this to read values while the window is still open.
void TCamSettingsDialog::SaveToSettings(THikVisionCAMSettings& camera) {
  // Must stay ahead of the assignments: called after them, it would replace typed values with the
  // defaults it sets.
  SetCAMDefaults(camera);
  camera.name = ToStd(TrimBlanks(CAMNameEdit->text()));
  camera.description = ToStoredLines(TrimBlanks(CAMDescriptionMemo->toPlainText()));
  camera.ip_address = ToStd(TrimBlanks(IPAddressEdit->text()));
  camera.user_name = ToStd(TrimBlanks(UserNameEdit->text()));
  // The password goes through TrimBlanks like the other texts.
  camera.password = ToStd(TrimBlanks(PasswordEdit->text()));
  camera.enabled = EnabledCheckBox->isChecked();
  camera.icmp_enabled = ICMPCheckBox->isChecked();
  camera.icmp_timeout = ICMPTimeOutSpinEdit->CurrentValue();
  // The box was made for 1 to 50, so the cast to 16 bits loses nothing. The same holds for the
  // picture width and height, made for 100 to 5000; a maximum above 65535 would break this.
  camera.ICMPTryCountLimit = static_cast<uint16_t>(ICMPTryCounterSpinEdit->CurrentValue());
  camera.CheckConnectionTagName = ToStd(TrimBlanks(ControlConnectionTagNameEdit->text()));
  camera.http_enabled = HTTPEnabledCheckBox->isChecked();
  camera.shapshot_width = static_cast<uint16_t>(WidthSpinEdit->CurrentValue());
  camera.shapshot_height = static_cast<uint16_t>(HeightSpinEdit->CurrentValue());
  camera.saving_time = SavingIntervalSpinEdit->CurrentValue();
  camera.MaxContinuousSavingTime = MaxContiniousRecordTimeSpinEdit->CurrentValue();
  camera.RecordStateTagName = ToStd(TrimBlanks(RecordStateTagNameEdit->text()));
  camera.save_data = SaveArchiveCheckBox->isChecked();
  // Taken from Event_ and not from ConditionsMemo, whose text is for display.
  camera.conditions = Event_->SaveToString();
}

void TCamSettingsDialog::OnTestConnection() {
  // The test uses what is typed now, not what the caller stored.
  THikVisionCAMSettings typed;
  // typed is a local record, so testing leaves the caller's camera as it was, even if the window
  // is cancelled afterwards.
  SaveToSettings(typed);
  ExecuteTestDialog(this, typed);
}

// Lets the user pick a tag and puts its name into target. On cancel the old name stays without a
// message; on any other failure it stays and an error box appears.
void TCamSettingsDialog::OnTagControlSelection(QLineEdit* target) {
  TGlobalHandle memory = nullptr;
  const int code = QEB_SelectTagDialog(this, MakeTagDialogOptions(), &memory);
  // Takes the handle over before code is examined, so success, cancel and error all leave with it
  // held. It is declared at function level so that it outlives name, which is read from the same
  // memory.
  const TRuntimeHandle owned(memory);
  if (code == QEB_OK) {
    const char* name = QEB_HandleText(memory);
    // fromUtf8 makes its own copy, so the edit does not depend on the handle afterwards. A null
    // name empties the edit.
    target->setText(name ? QString::fromUtf8(name) : QString());
  } else if (code != QEB_DIALOG_CANCELLED) {
    ErrorBox(this, QStringLiteral("Ошибка"),
             QStringLiteral("Ошибка вызова библиотеки прикладного программирования."), false,
             false);
  }
}

void TCamSettingsDialog::OnEditSavingConditionsBitBtn() {
  // The editor works on Event_ itself, so the shown text is rendered again once it reports true.
  // The camera record gets the new condition only when SaveToSettings runs.
  if (ExecuteConditionsEditor(this, *Event_))
    ConditionsMemo->setPlainText(ToQ(Event_->GetConditionText()));
}

// The shown text and the condition are separate, so both must be cleared: emptying the box alone
// would still save the old condition.
void TCamSettingsDialog::ClearConditionsBitBtnClick() {
  ConditionsMemo->clear();
  Event_->Clear();
}

bool ExecuteCamSettingsDialog(QWidget* owner, THikVisionCAMSettings& camera) {
  TCamSettingsDialog dialog(owner);
  dialog.LoadFromSettings(camera);
  // Cancel, Escape and closing the window all end here, with camera untouched.
  if (dialog.exec() != QDialog::Accepted) return false;
  // exec hides the window without destroying it, so the controls still hold the entered values
  // while dialog is in scope.
  dialog.SaveToSettings(camera);
  return true;
}
