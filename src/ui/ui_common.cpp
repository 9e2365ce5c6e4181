#include "ui/ui_common.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <algorithm>

QString TrimBlanks(const QString& s) {
  qsizetype b = 0;
  qsizetype e = s.size();
  while (b < e && s.at(b).unicode() <= 32) ++b;
  while (e > b && s.at(e - 1).unicode() <= 32) --e;
  return s.mid(b, e - b);
}

QString FromStoredLines(const std::string& stored) {
  QString s = QString::fromStdString(stored);
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  s.replace(QChar('\r'), QChar('\n'));
  return s;
}

std::string ToStoredLines(const QString& shown) {
  QString s = shown;
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  s.replace(QChar('\n'), QStringLiteral("\r\n"));
  return s.toStdString();
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption, int x, int y,
                        int w, int h) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(name);
  b->setGeometry(x, y, w, h);
  return b;
}

QLabel* MakeLabel(QWidget* parent, const QString& text, int x, int y, int w, int h, bool bold) {
  auto* l = new QLabel(text, parent);
  l->setGeometry(x, y, w, h);
  l->setTextFormat(Qt::PlainText);
  if (bold) {
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
  }
  return l;
}

QLabel* MakePagePicture(QWidget* parent, int x, int y, int kind) {
  static const QStyle::StandardPixmap kPictures[] = {
      QStyle::SP_ComputerIcon,      QStyle::SP_DriveNetIcon,       QStyle::SP_DesktopIcon,
      QStyle::SP_DriveHDIcon,       QStyle::SP_FileDialogInfoView, QStyle::SP_DirIcon,
      QStyle::SP_MessageBoxQuestion};
  constexpr int kCount = sizeof(kPictures) / sizeof(kPictures[0]);
  auto* l = new QLabel(parent);
  l->setObjectName("PageImage");
  l->setGeometry(x, y, 64, 64);
  l->setAlignment(Qt::AlignCenter);
  l->setPixmap(QApplication::style()
                   ->standardIcon(kPictures[std::clamp(kind, 0, kCount - 1)])
                   .pixmap(48, 48));
  return l;
}

QLabel* MakeExplanation(QWidget* parent, const QString& text, int x, int y, int w, int h) {
  QLabel* l = MakeLabel(parent, text, x, y, w, h, true);
  l->setObjectName("ExplanationLabel");
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignCenter);
  return l;
}

TClampSpinBox::TClampSpinBox(QWidget* parent, const char* name, int minimum, int maximum,
                             int unreadableValue)
    : QSpinBox(parent), Unreadable_(unreadableValue) {
  setObjectName(name);
  setRange(minimum, maximum);
  setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
}

int TClampSpinBox::CurrentValue() {
  interpretText();
  return value();
}

QValidator::State TClampSpinBox::validate(QString& input, int&) const {
  bool ok = false;
  TrimBlanks(input).toLongLong(&ok);
  // Anything may be typed; it is brought into the range when the edit is left.
  return ok ? QValidator::Acceptable : QValidator::Intermediate;
}

int TClampSpinBox::valueFromText(const QString& text) const {
  bool ok = false;
  const long long v = TrimBlanks(text).toLongLong(&ok);
  if (!ok) return Unreadable_;
  return static_cast<int>(std::clamp<long long>(v, minimum(), maximum()));
}

void TClampSpinBox::fixup(QString& input) const { input = QString::number(valueFromText(input)); }
