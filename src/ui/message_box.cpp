/*
 * Shows a small modal box with a picture, a text and one or two answer buttons, and returns the
 * answer as a number. QuestionBox, ErrorBox and InformationBox differ only in the picture they
 * hand to ShowBox, which builds a new dialog on the stack, runs Setup and then exec. The
 * constructor lays out the two-button question form and Setup alters it from there. The buttons
 * and reject all end in done with one of the two result constants, so callers can simply compare
 * with kMessageBoxYes.
 */
#include "ui/message_box.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include "ui/ui_common.h"

namespace {

constexpr int kClientWidth = 351;
constexpr int kClientHeight = 129;
constexpr int kLabelWidth = 241;
constexpr int kLabelHeight = 65;

// Question is the starting value, so a picture that matches neither test below gets the question
// mark.
QPixmap PicturePixmap(TMessageBoxPicture picture) {
  QStyle::StandardPixmap sp = QStyle::SP_MessageBoxQuestion;
  if (picture == TMessageBoxPicture::Error) sp = QStyle::SP_MessageBoxCritical;
  if (picture == TMessageBoxPicture::Information) sp = QStyle::SP_MessageBoxInformation;
  return QApplication::style()->standardIcon(sp).pixmap(48, 48);
}

int ShowBox(QWidget* parent, const QString& caption, const QString& text, bool bold,
            bool twoButtons, TMessageBoxPicture picture) {
  TMessageBoxDialog box(parent);
  box.Setup(caption, text, bold, twoButtons, picture);
  return box.exec();
}

}  // namespace

TMessageBoxDialog::TMessageBoxDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName("TMessageBoxDialog");
  setWindowTitle(QStringLiteral("Внимание"));
  setFixedSize(kClientWidth, kClientHeight);
  setModal(true);

  auto* picturePanel = new QFrame(this);
  picturePanel->setFrameStyle(QFrame::WinPanel | QFrame::Raised);
  picturePanel->setGeometry(8, 8, 81, 81);
  PictureLabel_ = new QLabel(picturePanel);
  PictureLabel_->setObjectName("PictureImage");
  PictureLabel_->setGeometry(8, 4, 65, 73);
  PictureLabel_->setAlignment(Qt::AlignCenter);
  PictureLabel_->setPixmap(PicturePixmap(TMessageBoxPicture::Question));

  auto* textPanel = new QFrame(this);
  textPanel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  textPanel->setGeometry(97, 8, 246, 81);
  MessageLabel_ = new QLabel(textPanel);
  MessageLabel_->setObjectName("MessageLabel");
  MessageLabel_->setGeometry(2, 8, kLabelWidth, kLabelHeight);
  MessageLabel_->setWordWrap(true);
  MessageLabel_->setTextFormat(Qt::PlainText);
  MessageLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);

  OkBitBtn_ = MakeButton(this, "OkBitBtn", QStringLiteral("Да"), 188, 97);
  OkBitBtn_->setDefault(true);
  CancelBitBtn_ = MakeButton(this, "CancelBitBtn", QStringLiteral("Нет"), 268, 97);
  connect(OkBitBtn_, &QPushButton::clicked, this, [this] { done(kMessageBoxYes); });
  connect(CancelBitBtn_, &QPushButton::clicked, this, [this] { done(kMessageBoxNo); });
}

// Works in one direction only: a hidden "Нет", a bold font or a top alignment is not undone by a
// later call, which is why each box gets its own dialog.
void TMessageBoxDialog::Setup(const QString& caption, const QString& text, bool bold,
                              bool twoButtons, TMessageBoxPicture picture) {
  setWindowTitle(caption);
  MessageLabel_->setText(text);
  TwoButtons_ = twoButtons;
  if (!twoButtons) {
    CancelBitBtn_->hide();
    // Centres the button that is left: one 75 pixels wide would go to x = (351 - 75) / 2 = 138.
    OkBitBtn_->move((width() - OkBitBtn_->width()) / 2, OkBitBtn_->y());
  }
  Picture_ = picture;
  if (picture != TMessageBoxPicture::Question) PictureLabel_->setPixmap(PicturePixmap(picture));
  // The font must be set before the height is measured below, because bold text is wider and may
  // wrap into more lines.
  if (bold) {
    QFont f = MessageLabel_->font();
    f.setBold(true);
    MessageLabel_->setFont(f);
  }
  // A text taller than the label starts at its top and is cut at its lower edge.
  if (MessageLabel_->heightForWidth(kLabelWidth) > kLabelHeight)
    MessageLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  OkBitBtn_->setFocus();
}

// The base class would end exec with 0, which is neither of the result constants. The answer rests
// on TwoButtons_, so a box with one button relies on Setup having run.
void TMessageBoxDialog::reject() { done(TwoButtons_ ? kMessageBoxNo : kMessageBoxYes); }

int QuestionBox(QWidget* parent, const QString& caption, const QString& text, bool bold,
                bool twoButtons) {
  return ShowBox(parent, caption, text, bold, twoButtons, TMessageBoxPicture::Question);
}

int ErrorBox(QWidget* parent, const QString& caption, const QString& text, bool bold,
             bool twoButtons) {
  return ShowBox(parent, caption, text, bold, twoButtons, TMessageBoxPicture::Error);
}

int InformationBox(QWidget* parent, const QString& caption, const QString& text, bool bold,
                   bool twoButtons) {
  return ShowBox(parent, caption, text, bold, twoButtons, TMessageBoxPicture::Information);
}
