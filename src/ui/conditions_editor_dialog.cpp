/*
 * Edits one event condition in a modal dialog with a panel for each of six kinds. LoadEvent copies
 * the caller's event into Event_ and fills the controls from it; switching the kind or a
 * work-range box then changes only what is visible or enabled. On OK, ReadControls rebuilds Event_
 * from the controls, and the dialog closes only after the identifier, the event and its condition
 * text have passed their checks. StoreEvent hands Event_ back, so it belongs after an accepted
 * exec. The index of the kind combo box, the order of Panels_ and the event type values must stay
 * the same sequence.
 */
#include "ui/conditions_editor_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <exception>
#include <optional>

#include "conditions/conditions_decoder.h"
#include "conditions/event_info.h"
#include "conditions/number_format.h"
#include "external/scada_runtime/qeb_runtime.h"
#include "ui/message_box.h"
#include "ui/ui_common.h"

namespace {

// Limit for the tag and bound edits built by MakeEdit. QLineEdit applies it to text set by code as
// well as to typed text.
constexpr int kMaxEditLength = 40;
constexpr char kLineBreakMark = '\x07';  // stands for a line break in a stored user text

// Shown when a bound cannot be parsed, and also for an exception caught while OK is being handled.
const char* const kConversionError = "Ошибка конвертации строки в число с плавающей запятой.";
// Shown for each result of the variables dialog other than QEB_OK and JX_DIALOG_CANCELLED.
const char* const kLibraryModeError =
    "Модуль запущен в режиме, который не поддерживается библиотекой прикладного "
    "программирования Kelvaro.";

QString RangeText(double value) { return ToQ(pvs::conditions::FormatRangeNumber(value)); }

// Gives nullopt when the text is not a number in the regional notation; ReadControls turns that
// into a failed OK.
std::optional<double> ReadRange(const QLineEdit* edit) {
  return pvs::conditions::ParseRegionalNumber(ToStd(edit->text()),
                                              pvs::conditions::RegionalDecimalSeparator());
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, int x, int y, int w) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setGeometry(x, y, w, 21);
  e->setMaxLength(kMaxEditLength);
  return e;
}

QCheckBox* MakeCheck(QWidget* parent, const char* name, const QString& caption, int x, int y) {
  auto* c = new QCheckBox(caption, parent);
  c->setObjectName(name);
  // The boxes stand at x 114 beside their bound edit, so this width ends at 462, inside the 468
  // pixels of a kind panel.
  c->setGeometry(x, y, 348, 20);
  QFont f = c->font();
  f.setBold(true);
  c->setFont(f);
  return c;
}

// Builds the frame shared by the six kinds: picture on the left, explanation beside it from x 52.
// The position is left to the constructor, which gives all panels the same geometry.
QWidget* MakeKindPanel(QWidget* parent, const char* name, int picture, const QString& text) {
  auto* panel = new QFrame(parent);
  panel->setObjectName(name);
  panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  auto* image = MakePagePicture(panel, 6, 4, picture);
  // The label takes up x 6 to 46, which keeps it clear of the explanation; the picture is scaled
  // down to fit inside it.
  image->resize(40, 40);
  image->setPixmap(image->pixmap().scaled(36, 36, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  // Regular weight: the longest explanations need four lines at most then.
  QLabel* explanation = MakeExplanation(panel, text, 52, 2, 410, 60);
  QFont f = explanation->font();
  f.setBold(false);
  explanation->setFont(f);
  return panel;
}

}  // namespace

// Builds all six panels up front and leaves them hidden. The dialog shows no kind panel until
// LoadEvent has run or the user picks another kind.
TConditionsEditorDialog::TConditionsEditorDialog(QWidget* parent)
    : QDialog(parent), Event_(std::make_unique<TEventInfoClass>()) {
  setObjectName("TConditionsEditorDialog");
  setWindowTitle(QStringLiteral("Редактор условий возникновения события..."));
  setFixedSize(484, 382);

  auto* main = new QFrame(this);
  main->setObjectName("MainPanel");
  main->setFrameStyle(QFrame::Panel | QFrame::Raised);
  main->setGeometry(4, 4, 476, 338);
  MakePagePicture(main, 6, 7, 6);
  MakeExplanation(main,
                  QStringLiteral("Выберите тип условия, который необходимо отслеживать модулю. "
                                 "Если выбран пользовательский тип события, условия события "
                                 "должны быть записаны на языке макроопределений."),
                  81, 3, 385, 60);
  MakeLabel(main, QStringLiteral("Тип условия:"), 8, 64, 300, 17);
  EventTypesComboBox = new QComboBox(main);
  EventTypesComboBox->setObjectName("EventTypesComboBox");
  EventTypesComboBox->setGeometry(8, 82, 334, 22);
  EventTypesComboBox->setEditable(false);
  // The position of an entry is the event type: ReadControls casts the current index straight into
  // EventType. A new kind therefore needs its entry, its panel in Panels_ and its type value at
  // the same position.
  EventTypesComboBox->addItems({QStringLiteral("Изменение тегов"),
                                QStringLiteral("Значение тега меньше или равно пороговому"),
                                QStringLiteral("Значение тега больше или равно пороговому"),
                                QStringLiteral("Значение тега в заданном диапазоне "),
                                QStringLiteral("Значение тега вне заданного диапазона "),
                                QStringLiteral("Определено пользователем")});
  MakeLabel(main, QStringLiteral("Идентификатор:"), 350, 64, 118, 17);
  EventIDEdit = new QLineEdit(main);
  EventIDEdit->setObjectName("EventIDEdit");
  EventIDEdit->setGeometry(350, 82, 118, 22);

  // Kind 0: a list of tags.
  QWidget* changed = MakeKindPanel(
      main, "ChangedEventPanel", 4,
      QStringLiteral("Событие этого типа будет активизировано всякий раз при любом изменении "
                     "любого тега, входящего в список. Для управления списком тегов "
                     "воспользуйтесь кнопками с левой стороны панели."));
  ChangedTagListBox = new QListWidget(changed);
  ChangedTagListBox->setObjectName("ChangedTagListBox");
  ChangedTagListBox->setGeometry(8, 64, 400, 152);
  QPushButton* add = MakeButton(changed, "AddTagsBitBtn", QStringLiteral("+"), 416, 64, 44, 25);
  QPushButton* remove = MakeButton(changed, "RemoveBitBtn", QStringLiteral("-"), 416, 94, 44, 25);
  connect(add, &QPushButton::clicked, this, &TConditionsEditorDialog::OnAddTagToList);
  connect(remove, &QPushButton::clicked, this, &TConditionsEditorDialog::OnRemoveTagToList);

  // One bound of a tag panel: its label, the object names of edit and check box, and the caption
  // of the box.
  struct TRangeRow {
    const char* label;
    const char* edit;
    const char* check;
    const char* checkCaption;
  };
  const char* const lowLabel = "Нижняя граница диапазона:";
  const char* const hiLabel = "Верхняя граница диапазона:";
  const char* const useMin = "Использовать минимум рабочего диапазона";
  const char* const useMax = "Использовать максимум рабочего диапазона";

  // Kinds 1 to 4: one tag and one or two bounds.
  auto tagPanel = [&](const char* panelName, int picture, const QString& text, const char* tagEdit,
                      const char* button, QLineEdit*& tag, std::initializer_list<TRangeRow> rows,
                      std::initializer_list<std::pair<QLineEdit**, QCheckBox**>> out) {
    // The edits and boxes are created here but stored through the pointers in out, so the members
    // are filled only once tagPanel has run for their panel. TagEdits_ and RangePairs_ copy those
    // members and must be set up afterwards.
    QWidget* panel = MakeKindPanel(main, panelName, picture, text);
    MakeLabel(panel, QStringLiteral("Контролировать тег:"), 8, 66, 300, 17);
    tag = MakeEdit(panel, tagEdit, 8, 84, 300);
    QPushButton* pick = MakeButton(panel, button, QStringLiteral("..."), 314, 82, 30, 25);
    // The lambda outlives this call, so it captures a copy of the pointer and not the reference
    // parameter tag.
    QLineEdit* target = tag;
    connect(pick, &QPushButton::clicked, this, [this, target] { OnSetControlTagName(target); });
    int y = 112;
    // Rows and out are walked in step, without a check of their lengths: each row needs its own
    // pair in out, in the same order.
    auto o = out.begin();
    for (const TRangeRow& r : rows) {
      MakeLabel(panel, QString::fromUtf8(r.label), 8, y, 300, 17);
      *o->first = MakeEdit(panel, r.edit, 8, y + 18, 100);
      *o->second = MakeCheck(panel, r.check, QString::fromUtf8(r.checkCaption), 114, y + 18);
      ++o;
      // Rows are 48 pixels apart. The first has its label at 112 and its edit at 130, the second
      // at 160 and 178, so the last edit ends at 199 of the panel's 224.
      y += 48;
    }
    return panel;
  };

  QWidget* lower = tagPanel(
      "BecomeLowerPanel", 5,
      QStringLiteral("Событие будет активизировано, если значение выбранного Вами тега "
                     "оказалось ниже некоторого заданного значения. Условием возникновения "
                     "события считается переход значения через установленную границу."),
      "BecomeLowerEdit", "LowerThanSelectTagBitBtn", BecomeLowerEdit,
      {{lowLabel, "BecomeLowerRangeEdit", "BecomeLowerMinWorkRangeCheckBox", useMin}},
      {{&BecomeLowerRangeEdit, &BecomeLowerMinWorkRangeCheckBox}});
  QWidget* higher = tagPanel(
      "BecomeHierThanPanel", 5,
      QStringLiteral("Событие будет активизировано, если значение выбранного Вами тега "
                     "оказалось выше некоторого заданного значения. Условием возникновения "
                     "события считается переход значения через установленную границу."),
      "BecomeHiEdit", "BecomeHiBitBtn", BecomeHiEdit,
      {{hiLabel, "BecomeHiRangeEdit", "BecomeHiMinWorkRangeCheckBox", useMax}},
      {{&BecomeHiRangeEdit, &BecomeHiMinWorkRangeCheckBox}});
  QWidget* inRange = tagPanel(
      "InRangePanel", 5,
      QStringLiteral("Событие будет активизировано, если значение выбранного Вами тега "
                     "оказалось внутри заданного диапазона. Условием возникновения события "
                     "считается переход значения через любую границу диапазона."),
      "InRangeTagEdit", "InRangeBitBtn", InRangeTagEdit,
      {{lowLabel, "InRangeLoValueEdit", "InRangeUseLoWorkCheckBox", useMin},
       {hiLabel, "InRangeHiValueEdit", "InRangeUseHiWorkCheckBox", useMax}},
      {{&InRangeLoValueEdit, &InRangeUseLoWorkCheckBox},
       {&InRangeHiValueEdit, &InRangeUseHiWorkCheckBox}});
  QWidget* outOfRange =
      tagPanel("OutOfRangePanel", 5,
               QStringLiteral("Событие будет активизировано, если значение выбранного Вами тега "
                              "оказалось вне пределов диапазона. Условием возникновения события "
                              "считается переход значения через любую границу диапазона."),
               "OutOfRangeTagEdit", "OutOfRangeBitBtn", OutOfRangeTagEdit,
               {{lowLabel, "OutOfRangeLoValueEdit", "OutOfRangeUseLoWorkCheckBox", useMin},
                {hiLabel, "OutOfRangeHiValueEdit", "OutOfRangeUseHiWorkCheckBox", useMax}},
               {{&OutOfRangeLoValueEdit, &OutOfRangeUseLoWorkCheckBox},
                {&OutOfRangeHiValueEdit, &OutOfRangeUseHiWorkCheckBox}});

  // Kind 5: a condition text of the user's own.
  QWidget* user = MakeKindPanel(
      main, "UserDefinePanel", 6,
      QStringLiteral("Алгоритм определения условий наступления события должен быть написан на "
                     "языке макроопределений. Например \"DG1_200 > 100\". Событие возникает "
                     "каждый раз, когда условие будет выполнено."));
  UserDefineConditions = new QPlainTextEdit(user);
  UserDefineConditions->setObjectName("UserDefineConditions");
  UserDefineConditions->setGeometry(8, 64, 452, 152);
  UserDefineConditions->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The bracket rule is what users trip over first; the rest is in the README.
  UserDefineConditions->setToolTip(
      QStringLiteral("Каждое сравнение в своих скобках: (TEMP_1 > 10) AND (DOOR_1 = 0).\n"
                     "Вызов функции ставится последним в своих скобках: "
                     "(TEMP_1 < GetMaxValue(TEMP_1)).\n"
                     "Язык условий, все функции с примерами и коды ошибок: README, "
                     "раздел \"Alarm conditions\"."));

  // Indexed by the combo box position, so this order must match both the entries above and the
  // event types.
  Panels_ = {changed, lower, higher, inRange, outOfRange, user};
  // The six panels lie on top of each other in the lower part of the main panel.
  // Only the panel of the selected kind is ever shown (none for a kind out of range).
  for (QWidget* p : Panels_) {
    p->setGeometry(4, 110, 468, 224);
    p->hide();
  }

  // Only the four edits that hold a single tag name; the names of kind 0 are in the list box
  // instead.
  TagEdits_ = {BecomeLowerEdit, BecomeHiEdit, InRangeTagEdit, OutOfRangeTagEdit};
  // Pairs each bound edit with the box that replaces it by the limit of the tag's working range.
  // The key filter and the locking of the edits both run over this table, so a bound left out
  // would get neither.
  RangePairs_ = {{{BecomeLowerRangeEdit, BecomeLowerMinWorkRangeCheckBox},
                  {BecomeHiRangeEdit, BecomeHiMinWorkRangeCheckBox},
                  {InRangeLoValueEdit, InRangeUseLoWorkCheckBox},
                  {InRangeHiValueEdit, InRangeUseHiWorkCheckBox},
                  {OutOfRangeLoValueEdit, OutOfRangeUseLoWorkCheckBox},
                  {OutOfRangeHiValueEdit, OutOfRangeUseHiWorkCheckBox}}};
  // Needs TagEdits_ and RangePairs_ filled, as it installs the filter on exactly the edits they
  // hold.
  LockSpaceSimbol();
  for (auto& [edit, check] : RangePairs_)
    connect(check, &QCheckBox::toggled, this, &TConditionsEditorDialog::OnLockRangeEditor);
  // Connected after the entries were added, because filling an empty combo box already moves its
  // index to 0. LoadEvent calls the slot itself.
  connect(EventTypesComboBox, &QComboBox::currentIndexChanged, this,
          &TConditionsEditorDialog::OnChangeEventType);

  QPushButton* ok = MakeButton(this, "OkBitBtn", QStringLiteral("Да"), 316, 350);
  // Enter typed in a line edit gets through eventFilter as a control character and so reaches this
  // button.
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &TConditionsEditorDialog::OkBitBtnClick);
  QPushButton* cancel = MakeButton(this, "CancelBitBtn", QStringLiteral("Отмена"), 400, 350);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Defined where TEventInfoClass is a complete type, which is needed to delete the object held by
// Event_.
TConditionsEditorDialog::~TConditionsEditorDialog() = default;

// Routes the key presses of the tag and bound edits through eventFilter. EventIDEdit is not among
// them; its text is judged by CheckEventId on OK.
void TConditionsEditorDialog::LockSpaceSimbol() {
  for (QLineEdit* e : TagEdits_) e->installEventFilter(this);
  for (auto& [edit, check] : RangePairs_) edit->installEventFilter(this);
}

// Returning true swallows the key, returning false lets the edit handle it. Tag edits refuse only
// the space; bound edits take digits, minus and the two decimal separators. This filters single
// keys, while ReadRange decides on OK whether the whole text is a number.
bool TConditionsEditorDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
  auto* edit = qobject_cast<QLineEdit*>(watched);
  const QString text = static_cast<QKeyEvent*>(event)->text();
  // Keys without a printable character (editing, navigation, Enter, Escape) pass.
  if (!edit || text.size() != 1 || text.at(0).unicode() < 32)
    return QDialog::eventFilter(watched, event);
  const QChar c = text.at(0);
  if (c == QChar(' ')) return true;
  bool isRange = false;
  for (auto& [rangeEdit, check] : RangePairs_) isRange = isRange || rangeEdit == edit;
  if (!isRange) return false;
  // A separator is swallowed when the text already holds the same one: a second point typed into
  // "1.5" is dropped.
  if (c == QChar('.') || c == QChar(',')) return edit->text().contains(c);
  if (c == QChar('-') || (c >= QChar('0') && c <= QChar('9'))) return false;
  return true;
}

// Resets the controls of kinds 0 to 4 first and then fills those of the event's own kind, so the
// other panels offer defaults if the user switches to them. Works on the copy in Event_; the
// caller's event stays untouched.
void TConditionsEditorDialog::LoadEvent(const TEventInfoClass& description) {
  Event_->Assign(description);
  const TEventInfoClass& ev = *Event_;
  {
    // The panel switch runs once at the end, whatever the index was before.
    const QSignalBlocker block(EventTypesComboBox);
    // A type above etUserDefine has no entry, so nothing is selected.
    EventTypesComboBox->setCurrentIndex(ev.EventType <= etUserDefine ? ev.EventType : -1);
  }
  EventIDEdit->setText(ToQ(ev.EventId));

  ChangedTagListBox->clear();
  for (QLineEdit* e : TagEdits_) e->clear();
  // ReadControls parses a bound even when its box is checked and the edit is locked, so every
  // bound edit starts with a number.
  BecomeLowerRangeEdit->setText(RangeText(0));
  BecomeHiRangeEdit->setText(RangeText(100));
  for (QLineEdit* e :
       {InRangeLoValueEdit, InRangeHiValueEdit, OutOfRangeLoValueEdit, OutOfRangeHiValueEdit})
    e->setText(RangeText(0));
  for (auto& [edit, check] : RangePairs_) {
    // Keeps OnLockRangeEditor from running for each box; it is called once at the end for all of
    // them.
    const QSignalBlocker block(check);
    check->setChecked(true);
  }
  // Stays disabled unless the etChanged branch below finds at least one name.
  ChangedTagListBox->setEnabled(false);

  const QString data = ToQ(ev.DataStr);
  auto setRange = [](QLineEdit* edit, QCheckBox* check, double value, uint8_t useWork) {
    const QSignalBlocker block(check);
    edit->setText(RangeText(value));
    check->setChecked(useWork != 0);
  };
  switch (ev.EventType) {
    case etChanged: {
      // One line per ";"-terminated name; a final ";" gives no extra empty line.
      QStringList names = data.split(QChar(';'));
      // "TEMP_1;DOOR_1;" splits into three parts, the last one empty. Empty data splits into one
      // empty part, so last() has an element to look at and the list ends up without items.
      if (names.last().isEmpty()) names.removeLast();
      ChangedTagListBox->addItems(names);
      if (ChangedTagListBox->count() > 0) ChangedTagListBox->setCurrentRow(0);
      ChangedTagListBox->setEnabled(ChangedTagListBox->count() > 0);
      break;
    }
    case etBecomeLower:
      BecomeLowerEdit->setText(data);
      setRange(BecomeLowerRangeEdit, BecomeLowerMinWorkRangeCheckBox, ev.LowRange,
               ev.UseMinWorkRange);
      break;
    case etBecomeHierThan:
      BecomeHiEdit->setText(data);
      setRange(BecomeHiRangeEdit, BecomeHiMinWorkRangeCheckBox, ev.HiRange, ev.UseMaxWorkRange);
      break;
    case etInRange:
      InRangeTagEdit->setText(data);
      setRange(InRangeLoValueEdit, InRangeUseLoWorkCheckBox, ev.LowRange, ev.UseMinWorkRange);
      setRange(InRangeHiValueEdit, InRangeUseHiWorkCheckBox, ev.HiRange, ev.UseMaxWorkRange);
      break;
    case etOutOfRange:
      OutOfRangeTagEdit->setText(data);
      setRange(OutOfRangeLoValueEdit, OutOfRangeUseLoWorkCheckBox, ev.LowRange, ev.UseMinWorkRange);
      setRange(OutOfRangeHiValueEdit, OutOfRangeUseHiWorkCheckBox, ev.HiRange, ev.UseMaxWorkRange);
      break;
    case etUserDefine: {
      QString text = data;
      // Undoes the replacement made in ReadControls, so the text appears with its lines as they
      // were entered.
      text.replace(QChar(kLineBreakMark), QChar('\n'));
      UserDefineConditions->setPlainText(text);
      break;
    }
    default:
      break;
  }
  // The signals were blocked above, and an unchanged index would send none anyway, so both slots
  // are called by hand to bring the panels and locks in line with the loaded values.
  OnChangeEventType();
  OnLockRangeEditor();
}

// After an accepted OK this is the event read from the controls and checked. Before that, Event_
// holds what was loaded, or is cleared after a failed OK.
void TConditionsEditorDialog::StoreEvent(TEventInfoClass& description) const {
  description.Assign(*Event_);
}

void TConditionsEditorDialog::OnChangeEventType() {
  const int index = EventTypesComboBox->currentIndex();
  // With nothing selected the index is -1 and the panels keep their state, which in a newly built
  // dialog means all hidden.
  if (index < 0 || index >= static_cast<int>(Panels_.size())) return;
  for (int i = 0; i < static_cast<int>(Panels_.size()); ++i) Panels_[i]->setVisible(i == index);
}

void TConditionsEditorDialog::OnLockRangeEditor() {
  // A checked box locks its edit but leaves the number in it, so the value is there again when the
  // box is cleared.
  for (auto& [edit, check] : RangePairs_) edit->setEnabled(!check->isChecked());
}

void TConditionsEditorDialog::SelectLastTag() {
  if (ChangedTagListBox->count() > 0)
    ChangedTagListBox->setCurrentRow(ChangedTagListBox->count() - 1);
  ChangedTagListBox->setEnabled(ChangedTagListBox->count() > 0);
}

// Adds the names picked in the variables dialog, which arrive as one text separated by ";". Names
// already listed are skipped and the last item is selected afterwards, even if nothing new came
// in.
void TConditionsEditorDialog::OnAddTagToList() {
  char* text = nullptr;
  const int code = JxSelectVariablesDialog(this, MakeVariablesDialogOptions(true), &text);
  // Takes over the returned text before the code is looked at, so every way out of the method
  // releases it.
  const TRuntimeText owned(text);
  if (code == QEB_OK) {
    const QString chosen = text ? TrimBlanks(QString::fromUtf8(text)) : QString();
    if (chosen.isEmpty()) return;
    for (const QString& part : chosen.split(QChar(';'))) {
      const QString name = TrimBlanks(part);
      // "A;B;" holds no third name.
      if (name.isEmpty()) continue;
      bool listed = false;
      // Names are compared without regard to case, and against those just added too. With TEMP_1
      // listed, "temp_1;DOOR_1" adds only DOOR_1.
      for (int i = 0; i < ChangedTagListBox->count() && !listed; ++i)
        listed = ChangedTagListBox->item(i)->text().compare(name, Qt::CaseInsensitive) == 0;
      if (!listed) ChangedTagListBox->addItem(name);
    }
    SelectLastTag();
  } else if (code != JX_DIALOG_CANCELLED) {
    ShowError(QString::fromUtf8(kLibraryModeError));
  }
}

void TConditionsEditorDialog::OnRemoveTagToList() {
  // The current row can be set without being selected, so both are required before anything is
  // removed.
  const int row = ChangedTagListBox->currentRow();
  if (row < 0 || !ChangedTagListBox->currentItem() ||
      !ChangedTagListBox->currentItem()->isSelected())
    return;
  // takeItem hands the item over to the caller, so it has to be deleted here.
  delete ChangedTagListBox->takeItem(row);
  // Selects the item that moved up into the gap, or the new last one. Of three items, removing row
  // 1 selects row 1 again; removing row 2 also selects row 1.
  if (row < ChangedTagListBox->count())
    ChangedTagListBox->setCurrentRow(row);
  else if (ChangedTagListBox->count() > 0)
    ChangedTagListBox->setCurrentRow(ChangedTagListBox->count() - 1);
  ChangedTagListBox->setEnabled(ChangedTagListBox->count() > 0);
}

// Puts the one chosen tag into target, the edit beside the button that was clicked. On cancel, on
// an error or with an empty choice the edit keeps its text.
void TConditionsEditorDialog::OnSetControlTagName(QLineEdit* target) {
  char* text = nullptr;
  const int code = JxSelectVariablesDialog(this, MakeVariablesDialogOptions(false), &text);
  const TRuntimeText owned(text);
  if (code == QEB_OK) {
    const QString chosen = text ? TrimBlanks(QString::fromUtf8(text)) : QString();
    if (!chosen.isEmpty()) target->setText(chosen);
  } else if (code != JX_DIALOG_CANCELLED) {
    ShowError(QString::fromUtf8(kLibraryModeError));
  }
}

// Rebuilds Event_ from the controls of the selected kind. Returns false only when a bound is not a
// number, and Event_ is then partly filled; OkBitBtnClick clears it.
bool TConditionsEditorDialog::ReadControls() {
  TEventInfoClass& ev = *Event_;
  // Needed before reading: the names of kind 0 are appended to DataStr, and the fields a kind does
  // not use must not keep values from the loaded event.
  ev.Clear();
  ev.EventId = ToStd(EventIDEdit->text());
  // With nothing selected, -1 becomes 255 in the byte, and the switch below falls to its default
  // branch, which reads no further control.
  ev.EventType = static_cast<uint8_t>(EventTypesComboBox->currentIndex());
  auto readTag = [&](QLineEdit* tag) { ev.DataStr = ToStd(TrimBlanks(tag->text())); };
  auto readLow = [&](QLineEdit* edit, QCheckBox* check) {
    // The number is read and kept whatever the box says; UseMinWorkRange is stored beside it as a
    // separate flag.
    const std::optional<double> v = ReadRange(edit);
    if (!v) return false;
    ev.LowRange = *v;
    ev.UseMinWorkRange = check->isChecked() ? 1 : 0;
    return true;
  };
  auto readHigh = [&](QLineEdit* edit, QCheckBox* check) {
    const std::optional<double> v = ReadRange(edit);
    if (!v) return false;
    ev.HiRange = *v;
    ev.UseMaxWorkRange = check->isChecked() ? 1 : 0;
    return true;
  };
  switch (ev.EventType) {
    case etChanged:
      // Every name gets a ";" after it, the last one included: TEMP_1 and DOOR_1 give
      // "TEMP_1;DOOR_1;". This is the form LoadEvent splits again.
      for (int i = 0; i < ChangedTagListBox->count(); ++i)
        ev.DataStr += ToStd(ChangedTagListBox->item(i)->text()) + ";";
      return true;
    case etBecomeLower:
      readTag(BecomeLowerEdit);
      return readLow(BecomeLowerRangeEdit, BecomeLowerMinWorkRangeCheckBox);
    case etBecomeHierThan:
      readTag(BecomeHiEdit);
      return readHigh(BecomeHiRangeEdit, BecomeHiMinWorkRangeCheckBox);
    case etInRange:
      readTag(InRangeTagEdit);
      // The upper bound is not read if the lower one fails, so one bad number is enough to stop
      // the OK.
      return readLow(InRangeLoValueEdit, InRangeUseLoWorkCheckBox) &&
             readHigh(InRangeHiValueEdit, InRangeUseHiWorkCheckBox);
    case etOutOfRange:
      readTag(OutOfRangeTagEdit);
      return readLow(OutOfRangeLoValueEdit, OutOfRangeUseLoWorkCheckBox) &&
             readHigh(OutOfRangeHiValueEdit, OutOfRangeUseHiWorkCheckBox);
    case etUserDefine: {
      QString text = TrimBlanks(UserDefineConditions->toPlainText());
      // The pair has to go before the single "\n". The other way round, "\r\n" would leave a "\r"
      // in front of the mark.
      text.replace(QStringLiteral("\r\n"), QString(QChar(kLineBreakMark)));
      text.replace(QChar('\n'), QChar(kLineBreakMark));
      ev.DataStr = ToStd(text);
      return true;
    }
    default:
      return true;
  }
}

// Runs the checks one after another and stops at the first that fails: identifier, bounds, the
// event as a whole, then its condition text. The dialog closes only when error is still empty;
// otherwise it stays open and shows that one message.
void TConditionsEditorDialog::OkBitBtnClick() {
  QString error;
  // An exception from any of the steps becomes an ordinary error message here, since it must not
  // leave a slot and run into Qt's event loop.
  try {
    if (const std::string bad =
            TEventInfoClass::CheckEventId(EventIDEdit->text().toUtf8().toStdString());
        !bad.empty()) {
      error = ToQ(bad);
    } else if (!ReadControls()) {
      // Validate comes after this branch because it works on Event_, which ReadControls has only
      // just filled.
      error = QString::fromUtf8(kConversionError);
    } else if (const std::string invalid = Event_->Validate(); !invalid.empty()) {
      error = ToQ(invalid);
    } else {
      // The condition text is checked for every kind, not just for one the user wrote. A nonzero
      // code keeps the dialog open and is appended to the message, so code 5 ends it with ":
      // Code=5".
      TCondictionItem item(nullptr);
      const int32_t code = item.Check(Event_->GetConditionText());
      if (code != 0)
        error = ToQ(item.ErrorText()) + QStringLiteral(": Code=") + QString::number(code);
    }
  } catch (const std::exception&) {
    error = QString::fromUtf8(kConversionError);
  }
  if (error.isEmpty()) {
    accept();
    return;
  }
  // Rebuilt from the controls at the next OK; the controls keep what was typed.
  Event_->Clear();
  ShowError(error);
}

void TConditionsEditorDialog::ShowError(const QString& text) {
  ErrorBox(this, QStringLiteral("Ошибка"), text, false, false);
}

// LoadEvent has to come before exec, as the constructor leaves every panel hidden. On cancel the
// function returns before StoreEvent, so description keeps its old content.
bool ExecuteConditionsEditor(QWidget* parent, TEventInfoClass& description) {
  TConditionsEditorDialog dialog(parent);
  dialog.LoadEvent(description);
  if (dialog.exec() != QDialog::Accepted) return false;
  dialog.StoreEvent(description);
  return true;
}
