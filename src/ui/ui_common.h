#pragma once
// Small building blocks shared by the dialogs: fixed-geometry controls, the trimming rule
// of the settings and a spin box that clamps what is typed instead of refusing it.

#include <QSpinBox>
#include <QString>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// Loads Qt's own Russian translations (Debian's qt6-translations-l10n) into the running
// application, so standard dialogs such as the folder browser speak the language of the
// program's forms whatever the system locale. False when they are not installed.
bool InstallQtTranslations();

// Removes leading and trailing blanks and control characters (every code below 33).
QString TrimBlanks(const QString& s);

// Refuses "</" in a one-line edit whose value the settings file stores as it is (names,
// addresses, passwords, folders): there it would end the element, so the file drops the
// '<'. Other uses of '<' are kept; the save asks about any it cannot keep.
void RefuseFileMarkup(QLineEdit* edit);

inline QString ToQ(const std::string& s) { return QString::fromStdString(s); }
inline std::string ToStd(const QString& s) { return s.toStdString(); }

// Multi-line texts are stored with CR LF (as the other tools of the family write them);
// the edit controls work with LF.
QString FromStoredLines(const std::string& stored);
std::string ToStoredLines(const QString& shown);

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption, int x, int y,
                        int w = 75, int h = 25);
QLabel* MakeLabel(QWidget* parent, const QString& text, int x, int y, int w, int h,
                  bool bold = true);
// The 64 x 64 picture that opens every page.
QLabel* MakePagePicture(QWidget* parent, int x, int y, int kind);
// The centred, word-wrapped explanation beside a page picture.
QLabel* MakeExplanation(QWidget* parent, const QString& text, int x, int y, int w, int h);

// A spin box that brings a typed value outside its range to the nearer limit (when the
// edit is left) and reads text that is not a whole number as `unreadableValue`.
class TClampSpinBox : public QSpinBox {
  Q_OBJECT
 public:
  TClampSpinBox(QWidget* parent, const char* name, int minimum, int maximum, int unreadableValue);

  // The value of the text as it stands now (also while the edit still has the focus).
  int CurrentValue();

 protected:
  QValidator::State validate(QString& input, int& pos) const override;
  int valueFromText(const QString& text) const override;
  void fixup(QString& input) const override;

 private:
  int Unreadable_;
};
