/*
 * Builds the small pieces that dialogs are put together from: fixed-geometry buttons and labels,
 * page pictures painted in memory, and conversions between stored and shown text. The makers
 * return bare pointers, but the parent passed in owns the control and deletes it. The spin box
 * lets any text stand while it is typed and turns it into a number later; its validate, fixup and
 * valueFromText overrides must keep reading text the same way.
 */
#include "ui/ui_common.h"

#include <QApplication>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QTranslator>
#include <algorithm>

#include "base/text.h"

QString TrimBlanks(const QString& s) {
  // Codes up to 32 are single bytes in UTF-8, so trimming the UTF-8 form is the same.
  return QString::fromStdString(pvs::base::Trim(s.toStdString(), pvs::base::IsBlankOrControl));
}

// Each character must be something other than '<' or a '<' not followed by '/', so "a<b" can be
// typed and "a</b" cannot. The validator judges what the user enters, not what setText puts in.
void RefuseFileMarkup(QLineEdit* edit) {
  edit->setValidator(new QRegularExpressionValidator(
      QRegularExpression(QStringLiteral("(?:[^<]|<(?!/))*")), edit));
}

QString FromStoredLines(const std::string& stored) {
  QString s = QString::fromStdString(stored);
  // Pairs go first: replacing lone CRs before them would turn one CR LF into two line breaks.
  // "a\r\nb\rc" becomes "a\nb\nc".
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  s.replace(QChar('\r'), QChar('\n'));
  return s;
}

std::string ToStoredLines(const QString& shown) {
  QString s = shown;
  // Pairs already present are folded to LF first, otherwise the next step would turn them into CR
  // CR LF.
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
  // Without this QLabel guesses the format, and a text that looks like HTML would be rendered as
  // markup.
  l->setTextFormat(Qt::PlainText);
  if (bold) {
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
  }
  return l;
}

namespace {

// The pictures that open pages and panels, drawn here so the forms need no image files.
QPixmap DrawPagePicture(int kind) {
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor dark(60, 60, 70), blue(40, 90, 170), light(220, 225, 235);
  auto camera = [&](int x, int y) {
    p.setPen(QPen(dark, 2));
    p.setBrush(light);
    p.drawRoundedRect(QRectF(x, y, 40, 24), 4, 4);
    p.setBrush(blue);
    p.drawEllipse(QPointF(x + 20, y + 12), 8, 8);
    p.setBrush(dark);
    p.drawRect(QRectF(x + 16, y + 24, 8, 8));
  };
  switch (kind) {
    case 0:  // camera access
      camera(12, 14);
      // The base bar uses the dark pen and brush that camera() leaves set.
      p.drawRect(QRectF(10, 46, 44, 4));
      break;
    case 1:  // link monitoring: a camera and its echo waves
      camera(4, 24);
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(blue, 3));
      // Arc angles count in sixteenths of a degree, so 90 * 16 is the quarter turn from three
      // o'clock up to twelve; the radii are 8, 14 and 20 around (48, 20).
      for (int r = 8; r <= 20; r += 6) p.drawArc(QRectF(48 - r, 20 - r, 2 * r, 2 * r), 0, 90 * 16);
      break;
    case 2:  // snapshot: a picture
      p.setPen(QPen(dark, 2));
      p.setBrush(Qt::white);
      p.drawRect(QRectF(8, 12, 48, 40));
      p.setBrush(QColor(90, 160, 90));
      p.drawPolygon(QPolygonF(
          {QPointF(10, 50), QPointF(28, 28), QPointF(40, 42), QPointF(46, 36), QPointF(54, 50)}));
      p.setBrush(QColor(240, 190, 40));
      p.drawEllipse(QPointF(44, 22), 5, 5);
      break;
    case 3:  // archive: a film strip
      p.setPen(QPen(dark, 2));
      p.setBrush(dark);
      p.drawRect(QRectF(6, 16, 52, 32));
      p.setBrush(light);
      for (int x = 10; x < 56; x += 8) {
        p.drawRect(QRectF(x, 19, 4, 3));
        p.drawRect(QRectF(x, 42, 4, 3));
      }
      p.setBrush(blue);
      p.drawRect(QRectF(12, 25, 18, 14));
      p.drawRect(QRectF(34, 25, 18, 14));
      break;
    case 4:  // a list of tags
      p.setPen(QPen(dark, 2));
      p.setBrush(Qt::white);
      p.drawRect(QRectF(12, 8, 40, 48));
      p.setPen(QPen(blue, 3));
      for (int y = 18; y <= 46; y += 9) p.drawLine(QPointF(18, y), QPointF(46, y));
      break;
    case 5:  // a threshold on a scale
      p.setPen(QPen(dark, 2));
      p.setBrush(Qt::white);
      p.drawRect(QRectF(24, 6, 16, 52));
      p.setBrush(QColor(200, 60, 50));
      p.drawRect(QRectF(24, 30, 16, 28));
      p.setPen(QPen(blue, 3));
      p.drawLine(QPointF(12, 22), QPointF(52, 22));
      break;
    default: {  // a condition written by hand
      p.setPen(QPen(dark, 2));
      p.setBrush(Qt::white);
      p.drawRect(QRectF(8, 8, 48, 48));
      QFont f = p.font();
      f.setBold(true);
      // A size in pixels keeps the text inside the 48-pixel box whatever the screen's resolution.
      f.setPixelSize(20);
      p.setFont(f);
      p.setPen(blue);
      p.drawText(QRectF(8, 8, 48, 48), Qt::AlignCenter, QStringLiteral("f(x)"));
      break;
    }
  }
  return pm;
}

}  // namespace

QLabel* MakePagePicture(QWidget* parent, int x, int y, int kind) {
  auto* l = new QLabel(parent);
  l->setObjectName("PageImage");
  l->setGeometry(x, y, 64, 64);
  l->setAlignment(Qt::AlignCenter);
  l->setPixmap(DrawPagePicture(kind));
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
  // Text still being edited may not have reached value() yet, so it is parsed first.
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
  // Clamping in 64 bits before the cast means that in a range of 1 to 60 a typed 5000000000 gives
  // 60, not a wrapped int. Digits too many even for 64 bits fail the conversion above and yield
  // Unreadable_.
  return static_cast<int>(std::clamp<long long>(v, minimum(), maximum()));
}

// Goes through valueFromText so that the corrected text and the value taken from it agree.
void TClampSpinBox::fixup(QString& input) const { input = QString::number(valueFromText(input)); }

bool InstallQtTranslations() {
  auto* app = QCoreApplication::instance();
  if (app == nullptr) return false;
  // installTranslator takes no ownership, so the application object is made the parent and keeps
  // the translator alive while it is in use.
  auto* translator = new QTranslator(app);
  if (!translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"),
                        QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}
