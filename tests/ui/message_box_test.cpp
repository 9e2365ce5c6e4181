/*
 * Opens the message boxes through their public functions and lets a TModalScript step inspect and
 * answer each one while the function is still waiting. One parameterised test covers the
 * combinations of function, font, buttons and answer, and a separate test covers text too long for
 * the form. The steps copy what they see into local variables, and the checks run after the box
 * has closed.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "ui/message_box.h"
#include "ui_test_support.h"

namespace {

using TBoxFn = int (*)(QWidget*, const QString&, const QString&, bool, bool);

// Enter sends the key to the box itself, while EnterOnNo first moves the focus to the "No" button
// and presses the key there.
enum class TAnswer { ClickYes, ClickNo, Escape, Enter, EnterOnNo };

struct TBoxCase {
  // Becomes the last part of the test's name, so it must be unique and contain only letters,
  // digits or underscores.
  const char* label;
  TBoxFn fn;
  TMessageBoxPicture picture;
  bool bold;
  bool twoButtons;
  TAnswer answer;
  int expected;
};

class MessageBoxTest : public ::testing::TestWithParam<TBoxCase> {};

TEST_P(MessageBoxTest, AnswersAndLayout) {
  const TBoxCase& c = GetParam();
  bool noVisible = true;
  int yesLeft = -1;
  int boxWidth = 0;
  QString caption, text;
  // Starts as the opposite of the expected value, so the check fails if the step never ran.
  bool bold = !c.bold;
  TMessageBoxPicture picture{};
  TModalScript script;
  script.Then<TMessageBoxDialog>([&](TMessageBoxDialog* box) {
    // All properties are read before the answer is given, because the answer closes the box.
    noVisible = box->CancelBitBtn()->isVisible();
    yesLeft = box->OkBitBtn()->x();
    boxWidth = box->width();
    caption = box->windowTitle();
    text = box->MessageLabel()->text();
    bold = box->MessageLabel()->font().bold();
    picture = box->Picture();
    switch (c.answer) {
      case TAnswer::ClickYes:
        box->OkBitBtn()->click();
        break;
      case TAnswer::ClickNo:
        box->CancelBitBtn()->click();
        break;
      case TAnswer::Escape:
        QTest::keyClick(box, Qt::Key_Escape);
        break;
      case TAnswer::Enter:
        QTest::keyClick(box, Qt::Key_Return);
        break;
      case TAnswer::EnterOnNo:
        // With the focus on "No", Return must press that button and not the default one.
        box->CancelBitBtn()->setFocus();
        QTest::keyClick(box->CancelBitBtn(), Qt::Key_Return);
        break;
    }
  });
  // Blocks until the step above has answered the box.
  const int result =
      c.fn(nullptr, QStringLiteral("Внимание"), QStringLiteral("Текст"), c.bold, c.twoButtons);
  EXPECT_EQ(result, c.expected);
  EXPECT_EQ(caption, QStringLiteral("Внимание"));
  EXPECT_EQ(text, QStringLiteral("Текст"));
  EXPECT_EQ(bold, c.bold);
  EXPECT_EQ(picture, c.picture);
  EXPECT_EQ(noVisible, c.twoButtons);
  if (!c.twoButtons) {
    // A single button is centred, using integer division: in a form 351 wide it starts at (351 -
    // 75) / 2 = 138.
    EXPECT_EQ(yesLeft, (boxWidth - 75) / 2);
  }
}

// Escape is tried with both layouts: with two buttons it gives kMessageBoxNo, but a box with one
// button returns kMessageBoxYes however it is closed here.
INSTANTIATE_TEST_SUITE_P(
    Boxes, MessageBoxTest,
    ::testing::Values(TBoxCase{"OneButtonCentred", &InformationBox, TMessageBoxPicture::Information,
                               true, false, TAnswer::ClickYes, kMessageBoxYes},
                      // Backing out of a question must never confirm it.
                      TBoxCase{"EscapeAnswersNoInAQuestion", &QuestionBox,
                               TMessageBoxPicture::Question, true, true, TAnswer::Escape,
                               kMessageBoxNo},
                      TBoxCase{"EnterAnswersYes", &QuestionBox, TMessageBoxPicture::Question, false,
                               true, TAnswer::Enter, kMessageBoxYes},
                      TBoxCase{"ClickNo", &QuestionBox, TMessageBoxPicture::Question, true, true,
                               TAnswer::ClickNo, kMessageBoxNo},
                      TBoxCase{"EnterWhileNoHasFocus", &ErrorBox, TMessageBoxPicture::Error, false,
                               true, TAnswer::EnterOnNo, kMessageBoxNo},
                      TBoxCase{"ErrorEscapeOneButton", &ErrorBox, TMessageBoxPicture::Error, false,
                               false, TAnswer::Escape, kMessageBoxYes},
                      TBoxCase{"InformationEscapeOneButton", &InformationBox,
                               TMessageBoxPicture::Information, true, false, TAnswer::Escape,
                               kMessageBoxYes}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(MessageBox, LongTextIsCutAndTheFormDoesNotGrow) {
  QString longText;
  // Forty copies of a 25-character sentence make 1000 characters.
  for (int i = 0; i < 40; ++i) longText += QStringLiteral("Очень длинное сообщение. ");
  QSize formSize, labelSize;
  int needed = 0;
  Qt::Alignment align{};
  TModalScript script;
  script.Then<TMessageBoxDialog>([&](TMessageBoxDialog* box) {
    formSize = box->size();
    labelSize = box->MessageLabel()->size();
    // The height the wrapped text would need at the label's actual width.
    needed = box->MessageLabel()->heightForWidth(labelSize.width());
    align = box->MessageLabel()->alignment();
    box->OkBitBtn()->click();
  });
  ErrorBox(nullptr, QStringLiteral("Ошибка"), longText, false, false);
  EXPECT_EQ(formSize, QSize(351, 129));
  EXPECT_EQ(labelSize, QSize(241, 65));
  // Proves the text really overflows the 65 pixel label; without this the fixed sizes above would
  // say nothing about long text.
  EXPECT_GT(needed, 65);
  EXPECT_TRUE(align & Qt::AlignTop) << "a cut text must start at the label's top";
}

}  // namespace
