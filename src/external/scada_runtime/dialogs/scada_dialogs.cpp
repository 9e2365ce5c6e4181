/*
 * Shows modal Qt dialogs in which the user picks tag names, and plugs them into the runtime layer
 * as its dialog provider. For each request the provider builds a TScadaTagSelectDialog on the
 * stack, runs it, reads Chosen() and translates the outcome into a result code. Inside the dialog,
 * filter and selection changes both end in UpdateOk, so the OK button follows what Chosen() would
 * return.
 */
#include "external/scada_runtime/dialogs/scada_dialogs.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "external/scada_runtime/scada_backend.h"

// The child widgets are parented to the dialog, directly or through its layout, so Qt deletes them
// with it. The list is filled before the signals are connected.
TScadaTagSelectDialog::TScadaTagSelectDialog(QWidget* parent, const QString& caption,
                                             const std::vector<std::string>& tags, bool several)
    : QDialog(parent) {
  setWindowTitle(caption);
  resize(360, 420);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Фильтр:"), this));
  filter_ = new QLineEdit(this);
  filter_->setClearButtonEnabled(true);
  layout->addWidget(filter_);
  list_ = new QListWidget(this);
  list_->setSelectionMode(several ? QAbstractItemView::ExtendedSelection
                                  : QAbstractItemView::SingleSelection);
  for (const auto& name : tags) list_->addItem(QString::fromStdString(name));
  layout->addWidget(list_);
  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
  ok_->setDefault(true);
  layout->addWidget(buttons);

  connect(filter_, &QLineEdit::textChanged, this, &TScadaTagSelectDialog::ApplyFilter);
  connect(list_, &QListWidget::itemSelectionChanged, this, &TScadaTagSelectDialog::UpdateOk);
  // A double click accepts without passing through the OK button, so its enabled state does not
  // guard this path; the provider checks for an empty choice itself.
  connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // No signal has fired yet, so OK has to be disabled here for the initial empty selection.
  UpdateOk();
}

// Hides the rows that do not contain the trimmed text in any letter case: " temp " keeps "TEMP_1".
// Blank input shows all rows again.
void TScadaTagSelectDialog::ApplyFilter(const QString& text) {
  QString needle = text.trimmed();
  for (int i = 0; i < list_->count(); ++i) {
    QListWidgetItem* item = list_->item(i);
    bool shown = needle.isEmpty() || item->text().contains(needle, Qt::CaseInsensitive);
    item->setHidden(!shown);
    // A row hidden by the filter loses its selection for good, so clearing the filter later does
    // not bring back a choice the user could no longer see.
    if (!shown) item->setSelected(false);
  }
  UpdateOk();
}

void TScadaTagSelectDialog::UpdateOk() { ok_->setEnabled(!Chosen().empty()); }

// Walks the rows instead of asking for the selected items, so the order of clicks does not matter.
std::vector<std::string> TScadaTagSelectDialog::Chosen() const {
  std::vector<std::string> names;
  for (int i = 0; i < list_->count(); ++i) {
    QListWidgetItem* item = list_->item(i);
    if (item->isSelected() && !item->isHidden()) names.push_back(item->text().toStdString());
  }
  return names;
}

namespace {

// Holds no state; exec() blocks the caller until the dialog closes. The owner arrives as void*, so
// it must have been made from a QWidget* itself: the cast back adjusts no address.
class TQtScadaDialogs : public TScadaDialogProvider {
 public:
  int SelectTag(TDialogOwner owner, const TTagDialogOptions&,
                const std::vector<std::string>& tags, std::string& chosen) override {
    TScadaTagSelectDialog dialog(static_cast<QWidget*>(owner), QStringLiteral("Выбор тега"),
                                 tags, false);
    if (dialog.exec() != QDialog::Accepted) return QEB_DIALOG_CANCELLED;
    std::vector<std::string> names = dialog.Chosen();
    // Accepting with nothing selected counts as cancelling, and front() needs at least one name.
    // On either cancel path the caller's string stays untouched.
    if (names.empty()) return QEB_DIALOG_CANCELLED;
    chosen = names.front();
    return QEB_OK;
  }
  int SelectVariables(TDialogOwner owner, const TVariablesDialogOptions& options,
                      const std::vector<std::string>& tags,
                      std::vector<std::string>& chosen) override {
    TScadaTagSelectDialog dialog(static_cast<QWidget*>(owner),
                                 QStringLiteral("Выбор переменных"), tags,
                                 options.MultiSelect != 0);
    if (dialog.exec() != QDialog::Accepted) return JX_DIALOG_CANCELLED;
    chosen = dialog.Chosen();
    // This dialog has its own cancel code, -1, where SelectTag uses -15; callers test for the one
    // that belongs to their call.
    return chosen.empty() ? JX_DIALOG_CANCELLED : QEB_OK;
  }
};

}  // namespace

void RegisterScadaDialogs() { SetScadaDialogProvider(std::make_shared<TQtScadaDialogs>()); }

namespace {
// This file is linked as an object, so a program that links the target has the dialogs
// from the start. Only a provider is created here; no widget exists before it is shown.
[[maybe_unused]] const bool kRegistered = (RegisterScadaDialogs(), true);
}  // namespace
