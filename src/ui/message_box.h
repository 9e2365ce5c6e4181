#pragma once
// The program's own message box: a picture on the left, the text on the right and the
// buttons "Да" / "Нет". Enter answers "Да". Escape answers "Нет" when it is shown, so that
// a question such as a delete confirmation is never confirmed by backing out of it; a box
// with "Да" alone answers "Да" to Escape.

#include <QDialog>

class QLabel;
class QPushButton;

// Modal results of the message box.
constexpr int kMessageBoxYes = 1;  // "Да"
constexpr int kMessageBoxNo = 2;   // "Нет"

enum class TMessageBoxPicture { Question, Error, Information };

class TMessageBoxDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TMessageBoxDialog(QWidget* parent);

  // Fills caption, text and picture and arranges the buttons; call once before exec().
  void Setup(const QString& caption, const QString& text, bool bold, bool twoButtons,
             TMessageBoxPicture picture);

  QLabel* MessageLabel() const { return MessageLabel_; }
  QPushButton* OkBitBtn() const { return OkBitBtn_; }
  QPushButton* CancelBitBtn() const { return CancelBitBtn_; }
  TMessageBoxPicture Picture() const { return Picture_; }

 protected:
  // Escape and the window's close: "Нет" in a question with two buttons, else "Да".
  void reject() override;

 private:
  QLabel* PictureLabel_ = nullptr;
  QLabel* MessageLabel_ = nullptr;
  QPushButton* OkBitBtn_ = nullptr;
  QPushButton* CancelBitBtn_ = nullptr;
  TMessageBoxPicture Picture_ = TMessageBoxPicture::Question;
  bool TwoButtons_ = true;
};

// Each shows the box modally over `parent` and returns kMessageBoxYes or kMessageBoxNo.
int QuestionBox(QWidget* parent, const QString& caption, const QString& text, bool bold,
                bool twoButtons);
int ErrorBox(QWidget* parent, const QString& caption, const QString& text, bool bold,
             bool twoButtons);
int InformationBox(QWidget* parent, const QString& caption, const QString& text, bool bold,
                   bool twoButtons);
