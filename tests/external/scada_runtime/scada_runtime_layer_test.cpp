// The runtime calls over the in-process fake: argument checks, buffered writes, close
// requests, the selection dialogs' hand-over, socket path and protocol helpers.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "base/host_messages.h"
#include "external/scada_runtime/fake_scada_runtime.h"
#include "external/scada_runtime/qeb_runtime.h"
#include "external/scada_runtime/scada_backend.h"
#include "external/scada_runtime/scada_protocol.h"

namespace {

// Fields of the packed records are read by value: gtest would bind a misaligned reference.
template <class T>
T Copy(T v) {
  return v;
}

// Runs each test against a fresh in-process fake with two tags. SetUp puts the fake in place of
// the current backend and keeps the old one, and TearDown puts that back. Tests drive the fake
// directly to change values, inject failures or see what was written, and use the QEB and Jx calls
// for the behaviour under test.
class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first tag gets its own working range, 10 to 60. The second gets none, and the look-up
    // test expects its limits, -40 to 40, in that place. Added in this order, they answer to
    // indexes 0 and 1.
    fake_->AddTag("TEMP_1", 20, 0, 100, 10, 60);
    fake_->AddTag("Температура", -5.5, -40, 40);
    old_ = SetScadaRuntimeBackend(fake_);
  }
  // The queue is emptied while the fake is still installed, so leftovers go to it and not to the
  // restored backend. Clearing the dialog provider matters as well: the dialog test starts by
  // expecting QEB_ERR_NO_DIALOG.
  void TearDown() override {
    QEB_SendBuffer();  // leaves no queued write to the next test
    SetScadaRuntimeBackend(old_);
    SetScadaDialogProvider(nullptr);
  }
  // GoogleTest builds a new fixture object for each test, so written values and injected failures
  // do not carry over.
  std::shared_ptr<TFakeScadaRuntime> fake_ = std::make_shared<TFakeScadaRuntime>();
  std::shared_ptr<TScadaRuntimeBackend> old_;
};

TEST(RecordTest, HelpersFillSizesAndOptionBytes) {
  TTagDialogOptions t = MakeTagDialogOptions();
  // The record is compared as raw bytes, so a moved field or added padding fails here as well as a
  // wrong value.
  const uint8_t tagBytes[8] = {8, 0, 0, 0, 1, 1, 1, 0};
  EXPECT_EQ(0, std::memcmp(&t, tagBytes, sizeof t));

  struct Case {
    bool several;
    // The two expected records differ in the last byte alone: 1 when several names may be chosen,
    // 0 when one.
    uint8_t bytes[10];
  } cases[] = {{true, {10, 0, 0, 0, 1, 0, 1, 1, 1, 1}}, {false, {10, 0, 0, 0, 1, 0, 1, 1, 1, 0}}};
  for (const auto& c : cases) {
    TVariablesDialogOptions v = MakeVariablesDialogOptions(c.several);
    EXPECT_EQ(0, std::memcmp(&v, c.bytes, sizeof v)) << "several=" << c.several;
  }

  TTagInfoRecord info = MakeTagInfoRecord();
  EXPECT_EQ(Copy(info.Size), 3702u);
  // A fresh record has TagID 0. Other tests rely on this to show that a failed look-up wrote no
  // identifier.
  EXPECT_EQ(Copy(info.TagID), 0);
  EXPECT_EQ(MakeTagValueRecord().Size, 44u);

  // Longer than the ExePath field, so the helper has to cut it. The length check below expects the
  // field to be full except for its last byte, the terminator.
  std::string longPath(3000, 'p');
  TRuntimeConnectInfo ci = MakeRuntimeConnectInfo(7, 4242, WM_HOST_COMMAND, longPath.c_str());
  // Four 32-bit values in a row: the record size, then the window, process number and message
  // passed above, WM_HOST_COMMAND being 1246. Comparing them in one block also fixes their order
  // and offsets.
  const uint32_t head[4] = {2068, 7, 4242, 1246};
  EXPECT_EQ(0, std::memcmp(&ci, head, sizeof head));
  EXPECT_EQ(std::strlen(ci.ExePath), sizeof ci.ExePath - 1);  // cut, still terminated
}

TEST_F(LayerTest, LookUpAndReadIgnoreLetterCase) {
  struct Case {
    // The name as the caller types it; the next field is the spelling the record must return.
    // Asking for temp_1 has to give back TEMP_1, the form in which the tag was added.
    const char* asked;
    const char* name;
    double value, minValue, maxValue, workLow, workHigh;
  } cases[] = {
      {"TEMP_1", "TEMP_1", 20, 0, 100, 10, 60},
      {"temp_1", "TEMP_1", 20, 0, 100, 10, 60},
      {"ТЕМПЕРАТУРА", "Температура", -5.5, -40, 40, -40, 40},
      {"температура", "Температура", -5.5, -40, 40, -40, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    TTagInfoRecord r = MakeTagInfoRecord();
    ASSERT_EQ(QEB_GetTagInfoByName(c.asked, &r), QEB_OK);
    EXPECT_STREQ(r.Name, c.name);
    // Identifiers from the fake do not fit in 32 bits, so code that narrows one on the way fails
    // here.
    EXPECT_GT(Copy(r.TagID), int64_t{UINT32_MAX});
    EXPECT_EQ(Copy(r.Value), c.value);
    EXPECT_EQ(Copy(r.MinValue), c.minValue);
    EXPECT_EQ(Copy(r.MaxValue), c.maxValue);
    EXPECT_EQ(Copy(r.WorkLow), c.workLow);
    EXPECT_EQ(Copy(r.WorkHigh), c.workHigh);
    // The value changes after the look-up, so reading by index must fetch the current one and not
    // repeat the 20 or -5.5 already in the record. 33.25 is exact in binary, which makes the
    // equality check sound.
    fake_->SetValue(c.name, 33.25);
    TTagValueRecord v = MakeTagValueRecord();
    ASSERT_EQ(QEB_GetTagValueByGlobalIndex(r.GlobalIndex, &v), QEB_OK);
    EXPECT_EQ(Copy(v.Value), 33.25);
    // Put back because the next case may ask for the same tag under another spelling and expects
    // the starting value.
    fake_->SetValue(c.name, c.value);
    // The Jx look-up must lead to the same tag, hence the comparison of identifiers.
    TTagInfoRecord p = MakeTagInfoRecord();
    EXPECT_EQ(JxGetTagInfoByName(c.asked, &p), QEB_OK);
    EXPECT_EQ(Copy(p.TagID), Copy(r.TagID));
  }
}

TEST_F(LayerTest, RejectsBadArgumentsAndReportsUnknownTags) {
  // Shared by several cases below. None of them may succeed, so its TagID must still be 0 after
  // the loop.
  TTagInfoRecord good = MakeTagInfoRecord();
  TTagInfoRecord wrongSize = MakeTagInfoRecord();
  // Two less than the 3702 a proper record carries. The size must match exactly; being close is
  // not enough.
  wrongSize.Size = 3700;
  TTagValueRecord value = MakeTagValueRecord();
  // Zero-initialised and not made by the helper, so its Size is 0.
  TTagValueRecord valueWrongSize{};
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
  } cases[] = {
      {"unknown name", [&] { return QEB_GetTagInfoByName("NO_SUCH", &good); }, QEB_ERR_NO_SUCH_TAG},
      {"unknown name, project", [&] { return JxGetTagInfoByName("NO_SUCH", &good); },
       QEB_ERR_NO_SUCH_TAG},
      {"null name", [&] { return QEB_GetTagInfoByName(nullptr, &good); }, QEB_ERR_BAD_ARGUMENT},
      {"null record", [&] { return QEB_GetTagInfoByName("TEMP_1", nullptr); },
       QEB_ERR_BAD_ARGUMENT},
      {"record size", [&] { return QEB_GetTagInfoByName("TEMP_1", &wrongSize); },
       QEB_ERR_BAD_ARGUMENT},
      {"record size, project", [&] { return JxGetTagInfoByName("TEMP_1", &wrongSize); },
       QEB_ERR_BAD_ARGUMENT},
      {"index past the end", [&] { return QEB_GetTagValueByGlobalIndex(2, &value); },
       QEB_ERR_NO_SUCH_TAG},
      {"negative index", [&] { return QEB_GetTagValueByGlobalIndex(-1, &value); },
       QEB_ERR_NO_SUCH_TAG},
      {"value record size", [&] { return QEB_GetTagValueByGlobalIndex(0, &valueWrongSize); },
       QEB_ERR_BAD_ARGUMENT},
      {"tag id 0", [] { return QEB_ValueToBuffer(0, 1); }, QEB_ERR_BAD_ARGUMENT},
      {"tag id -1", [] { return QEB_ValueToBuffer(-1, 1); }, QEB_ERR_BAD_ARGUMENT},
      {"NaN", [] { return QEB_ValueToBuffer(5, std::nan("")); }, QEB_ERR_BAD_ARGUMENT},
      {"infinity",
       [] { return QEB_ValueToBuffer(5, std::numeric_limits<double>::infinity()); },
       QEB_ERR_BAD_ARGUMENT},
      {"connect record size",
       [] {
         TRuntimeConnectInfo ci = MakeRuntimeConnectInfo(1, 1, WM_HOST_COMMAND, "");
         ci.Size = 2064;
         return QEB_KelvaroConnect(ci);
       },
       QEB_ERR_BAD_ARGUMENT},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  EXPECT_EQ(Copy(good.TagID), 0) << "a failed lookup must leave the record alone";
  // A rejected value must not have been queued. This send would deliver anything that had been, so
  // an empty Written afterwards proves the rejection came before queuing. Sending an empty queue
  // is itself a success.
  EXPECT_EQ(QEB_SendBuffer(), QEB_OK);
  EXPECT_TRUE(fake_->Written().empty()) << "rejected writes were sent";
}

TEST_F(LayerTest, SendBufferDeliversQueuedWritesInOrderAndReportsFailure) {
  // Dereferenced without a check because SetUp added both names.
  int64_t temp = *fake_->TagID("TEMP_1"), cyr = *fake_->TagID("Температура");
  ASSERT_EQ(QEB_ValueToBuffer(temp, 1), QEB_OK);
  ASSERT_EQ(QEB_ValueToBuffer(cyr, 2), QEB_OK);
  // A second write to TEMP_1, with another tag in between. All three must arrive as 1, 2, 0:
  // writes to one tag are neither merged nor reordered when the backend accepts them.
  ASSERT_EQ(QEB_ValueToBuffer(temp, 0), QEB_OK);
  EXPECT_TRUE(fake_->Written().empty()) << "written before QEB_SendBuffer";
  ASSERT_EQ(QEB_SendBuffer(), QEB_OK);
  using W = std::vector<std::pair<std::string, double>>;
  EXPECT_EQ(fake_->Written(), (W{{"TEMP_1", 1}, {"Температура", 2}, {"TEMP_1", 0}}));
  // The queue is empty after a successful send, so a second send succeeds and adds nothing to the
  // three writes.
  EXPECT_EQ(QEB_SendBuffer(), QEB_OK);
  EXPECT_EQ(fake_->Written().size(), 3u) << "a write was sent twice";

  fake_->ClearWritten();
  fake_->SetFailure(TFakeScadaRuntime::TCall::Write, QEB_ERR_NO_RUNTIME);
  // Queuing still succeeds with the backend set to fail, since nothing is delivered at this point.
  // The error appears at the send.
  ASSERT_EQ(QEB_ValueToBuffer(temp, 2), QEB_OK);
  EXPECT_EQ(QEB_SendBuffer(), QEB_ERR_NO_RUNTIME);
  EXPECT_TRUE(fake_->Written().empty());
  // Still 0 from the third write of the first group; the 2 that failed did not reach the tag.
  EXPECT_EQ(fake_->Value("TEMP_1"), 0.0);
}

TEST_F(LayerTest, CloseRequestReachesTheWindowAsHostCommand) {
  std::mutex mu;
  std::vector<std::array<intptr_t, 3>> got;
  // The callback uses mu and got by reference, so the window is unregistered further down while
  // both still exist. The lock covers a callback that runs on another thread.
  uint32_t window = RegisterHostWindow([&](uint32_t msg, uintptr_t w, intptr_t l) {
    std::lock_guard<std::mutex> g(mu);
    got.push_back({static_cast<intptr_t>(msg), static_cast<intptr_t>(w), l});
  });
  EXPECT_FALSE(fake_->SendCloseRequest(2)) << "posted before connecting";
  // A successful connect returns a number from 0 up and a failure a negative code, hence the
  // comparison with 0 and not with QEB_OK.
  ASSERT_GE(QEB_KelvaroConnect(MakeRuntimeConnectInfo(window, 99, WM_HOST_COMMAND, "/bin/x")), 0);
  EXPECT_EQ(Copy(fake_->LastConnectInfo().ProcessId), 99u);
  EXPECT_TRUE(fake_->SendCloseRequest(3));
  QEB_KelvaroDisconnect();
  EXPECT_FALSE(fake_->SendCloseRequest(2)) << "posted after disconnecting";
  UnregisterHostWindow(window);
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(got.size(), 1u);
  // Of the three requests only the one sent while connected arrives: WM_HOST_COMMAND (1246) as the
  // message, the 3 given to SendCloseRequest as the first parameter, and 0 as the second.
  EXPECT_EQ(got[0], (std::array<intptr_t, 3>{1246, 3, 0}));
}

TEST_F(LayerTest, ConnectFailureIsNegative) {
  fake_->SetFailure(TFakeScadaRuntime::TCall::Connect, QEB_ERR_NO_RUNTIME);
  EXPECT_LT(QEB_KelvaroConnect(MakeRuntimeConnectInfo(1, 1, WM_HOST_COMMAND, "")), 0);
  EXPECT_FALSE(fake_->Connected());
}

// Answers with what the test put in; remembers what it was shown.
class TScriptedDialogs : public TScadaDialogProvider {
 public:
  int Result = QEB_OK;
  std::vector<std::string> Choice;
  std::vector<std::string> Shown;
  // Lets a test prove that a call failed before it showed a dialog.
  int Calls = 0;
  int SelectTag(TDialogOwner, const TTagDialogOptions&, const std::vector<std::string>& tags,
                std::string& chosen) override {
    ++Calls;
    Shown = tags;
    // The name is filled in on success only, so a cancelled dialog hands back a code and no text.
    // With several names in Choice the first one is taken, and with none an empty string.
    if (Result == QEB_OK) chosen = Choice.empty() ? "" : Choice[0];
    return Result;
  }
  int SelectVariables(TDialogOwner, const TVariablesDialogOptions&,
                      const std::vector<std::string>& tags,
                      std::vector<std::string>& chosen) override {
    ++Calls;
    Shown = tags;
    // Hands over the whole Choice whatever the options say. Cutting it to one name is left to the
    // code behind JxSelectVariablesDialog, which the case "several, one allowed" checks.
    if (Result == QEB_OK) chosen = Choice;
    return Result;
  }
};

TEST_F(LayerTest, SelectionDialogsHandOverTextsAndCodes) {
  TGlobalHandle memory = nullptr;
  char* text = nullptr;
  // No provider is installed yet, so both calls must report that instead of showing anything.
  EXPECT_EQ(QEB_SelectTagDialog(nullptr, MakeTagDialogOptions(), &memory), QEB_ERR_NO_DIALOG);
  EXPECT_EQ(JxSelectVariablesDialog(nullptr, MakeVariablesDialogOptions(true), &text),
            QEB_ERR_NO_DIALOG);

  auto dialogs = std::make_shared<TScriptedDialogs>();
  SetScadaDialogProvider(dialogs);
  struct Case {
    const char* what;
    int result;
    std::vector<std::string> choice;
    bool several;
    int tagCode;       // QEB_SelectTagDialog
    // nullptr means the call gives no text and the out pointer must stay null. That differs from
    // "", the result of an accepted but empty choice; varText works the same way.
    const char* tagText;
    int varCode;       // JxSelectVariablesDialog
    const char* varText;
  } cases[] = {
      {"one name", QEB_OK, {"TEMP_1"}, true, QEB_OK, "TEMP_1", QEB_OK, "TEMP_1"},
      {"several names", QEB_OK, {"TEMP_1", "Температура"}, true, QEB_OK, "TEMP_1", QEB_OK,
       "TEMP_1;Температура"},
      {"several, one allowed", QEB_OK, {"TEMP_1", "Температура"}, false, QEB_OK, "TEMP_1", QEB_OK,
       "TEMP_1"},
      {"empty choice", QEB_OK, {}, true, QEB_OK, "", QEB_OK, ""},
      {"tag dialog cancelled", QEB_DIALOG_CANCELLED, {}, true, QEB_DIALOG_CANCELLED, nullptr,
       QEB_DIALOG_CANCELLED, nullptr},
      {"variables cancelled", JX_DIALOG_CANCELLED, {}, true, JX_DIALOG_CANCELLED, nullptr,
       JX_DIALOG_CANCELLED, nullptr},
  };
  // Both out pointers are shared by the cases. Each case must leave them null again, so text left
  // over from one would show up in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dialogs->Result = c.result;
    dialogs->Choice = c.choice;
    ASSERT_EQ(QEB_SelectTagDialog(nullptr, MakeTagDialogOptions(), &memory), c.tagCode);
    if (c.tagText) {
      EXPECT_STREQ(QEB_HandleText(memory), c.tagText);
      QEB_FreeResource(&memory);
    }
    EXPECT_EQ(memory, nullptr);
    // In the cancelled cases nothing was handed out, so this also frees a handle that was null
    // from the start.
    QEB_FreeResource(&memory);  // freeing twice is harmless
    // With Choice holding TEMP_1 and Температура, the text is "TEMP_1;Температура" when several
    // are allowed and "TEMP_1" when not.
    ASSERT_EQ(JxSelectVariablesDialog(nullptr, MakeVariablesDialogOptions(c.several), &text),
              c.varCode);
    if (c.varText) {
      EXPECT_STREQ(text, c.varText);
      JxFreeResource(&text);
    }
    EXPECT_EQ(text, nullptr);
  }
  // The provider is offered the runtime's full tag list in the order the tags were added.
  EXPECT_EQ(dialogs->Shown, (std::vector<std::string>{"TEMP_1", "Температура"}));

  // Without the tag list there is nothing to choose from: an error, and no dialog.
  int calls = dialogs->Calls;
  // Makes listing the tags fail while the provider stays installed, so the error has to come from
  // the runtime side. The unchanged call count shows that neither dialog was opened.
  fake_->SetFailure(TFakeScadaRuntime::TCall::List, QEB_ERR_NO_RUNTIME);
  EXPECT_EQ(QEB_SelectTagDialog(nullptr, MakeTagDialogOptions(), &memory), QEB_ERR_NO_RUNTIME);
  EXPECT_EQ(JxSelectVariablesDialog(nullptr, MakeVariablesDialogOptions(true), &text),
            QEB_ERR_NO_RUNTIME);
  EXPECT_EQ(dialogs->Calls, calls);
}

TEST(SocketPathTest, IniThenEnvironmentThenDefault) {
  // mkdtemp replaces the X characters in place, so this must be a writable array. Afterwards it
  // holds the directory's name.
  char tmpl[] = "/tmp/scada-ini-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string ini = std::string(tmpl) + "/server.ini";
  struct Case {
    const char* what;
    const char* iniText;  // nullptr: no file
    const char* env;      // nullptr: unset
    const char* expected;
  } cases[] = {
      {"ini wins", "[snapshot]\r\nx=1\r\n[runtime]\r\nsocket=/run/a.sock\r\n", "/tmp/env.sock",
       "/run/a.sock"},
      {"key in another section", "[other]\r\nsocket=/run/a.sock\r\n", "/tmp/env.sock",
       "/tmp/env.sock"},
      {"empty key", "[runtime]\r\nsocket=\r\n", "/tmp/env.sock", "/tmp/env.sock"},
      {"no file", nullptr, "/tmp/env.sock", "/tmp/env.sock"},
      {"nothing set", nullptr, nullptr, "/tmp/scada-sim.sock"},
      {"empty environment", nullptr, "", "/tmp/scada-sim.sock"},
  };
  // Each case sets up both the file and the variable from scratch, so a value from the previous
  // case cannot decide the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(ini.c_str());
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // ScadaSocketPath reads it.
    if (c.iniText) std::ofstream(ini, std::ios::binary) << c.iniText;
    if (c.env) setenv("SCADA_SIM_SOCKET", c.env, 1);
    else unsetenv("SCADA_SIM_SOCKET");
    EXPECT_EQ(ScadaSocketPath(ini), c.expected);
  }
  // The variable belongs to the whole process and would reach later tests. The file goes before
  // the directory because rmdir removes only an empty one.
  unsetenv("SCADA_SIM_SOCKET");
  std::remove(ini.c_str());
  rmdir(tmpl);
}

TEST(ProtocolTest, ValuesParseOnlyWhenWholeAndFinite) {
  // The whole text must be one finite number. A decimal comma, a space on either side and trailing
  // letters are refused, and so is 1e999, which overflows a double. One leading plus is accepted,
  // but "+-1" and "++1" are not.
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"1", true, 1},       {"-2.5", true, -2.5}, {"+3", true, 3},        {"1e3", true, 1000},
      {"0.1", true, 0.1},   {"", false, 0},       {"1,5", false, 0},      {"nan", false, 0},
      {"inf", false, 0},    {"1e999", false, 0},  {" 1", false, 0},       {"1 ", false, 0},
      {"+-1", false, 0},    {"++1", false, 0},    {"1x", false, 0},       {"-", false, 0},
  };
  for (const auto& c : cases) {
    // No case expects -77, so a parser that reported success without storing a value would be
    // caught.
    double v = -77;
    EXPECT_EQ(ParseScadaValue(c.text, v), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // Formatting must keep enough digits to get exactly the same double back. 1.0 / 3 tests this, as
  // a short decimal form would parse to a neighbouring value.
  for (double v : {0.1, -1e-300, 123456789.125, 1.0 / 3, 2.0}) {
    double back;
    ASSERT_TRUE(ParseScadaValue(FormatScadaValue(v), back)) << FormatScadaValue(v);
    EXPECT_EQ(back, v);
  }
  EXPECT_EQ(FormatScadaValue(2.0), "2");
}

// Lines from the runtime as the client reads them: answers to its requests, close events,
// and what it must refuse rather than misread.
TEST(ProtocolTest, RuntimeLinesAndAnswersReadOnlyWhenWellFormed) {
  // An ERR code must be a plausible negative one: -4 comes out as QEB_ERR_NO_SUCH_TAG, while 4 and
  // -2147483648 become QEB_ERR_PROTOCOL. A line with a readable number but an unknown word, such
  // as "11 MAYBE", still counts as an answer, so it can be matched to its request and fail there.
  struct LineCase {
    const char* line;
    TScadaLine::TKind kind;
    uint64_t idOrWParam;
    int result;  // of the rest, for answers
  } lines[] = {
      {"7 OK 1", TScadaLine::Answer, 7, QEB_OK},
      {"8 ERR -4 unknown tag X\r", TScadaLine::Answer, 8, QEB_ERR_NO_SUCH_TAG},
      {"9 ERR 4 positive", TScadaLine::Answer, 9, QEB_ERR_PROTOCOL},
      {"10 ERR -2147483648 too low", TScadaLine::Answer, 10, QEB_ERR_PROTOCOL},
      {"11 MAYBE", TScadaLine::Answer, 11, QEB_ERR_PROTOCOL},
      {"* CLOSE 3", TScadaLine::CloseEvent, 3, 0},
      {"* CLOSE -1", TScadaLine::Unreadable, 0, 0},
      {"* CLOSE 3 4", TScadaLine::Unreadable, 0, 0},
      {"x OK", TScadaLine::Unreadable, 0, 0},
      {"", TScadaLine::Unreadable, 0, 0},
  };
  for (const auto& c : lines) {
    SCOPED_TRACE(c.line);
    // Reading takes two steps: the line is sorted by kind and number first, and the rest of an
    // answer is judged separately by ScadaAnswerResult.
    const TScadaLine l = ParseScadaLine(c.line);
    EXPECT_EQ(l.Kind, c.kind);
    if (c.kind == TScadaLine::Answer) {
      EXPECT_EQ(l.ID, c.idOrWParam);
      EXPECT_EQ(ScadaAnswerResult(l.Rest), c.result);
    }
    if (c.kind == TScadaLine::CloseEvent) {
      EXPECT_EQ(l.WParam, c.idOrWParam);
    }
  }

  TTagInfoRecord r = MakeTagInfoRecord();
  // The fields are identifier, index, value, minimum, maximum, working low, working high and name.
  // The identifier is 2^32 + 1, which would turn into 1 if cut to 32 bits. The leading space must
  // be tolerated.
  ASSERT_EQ(ParseInfoAnswer(" OK 4294967297 3 20 0 100 10 60 TEMP_1", r), QEB_OK);
  EXPECT_EQ(int64_t{r.TagID}, 4294967297);
  EXPECT_EQ(int32_t{r.GlobalIndex}, 3);
  EXPECT_EQ(double{r.WorkHigh}, 60);
  EXPECT_STREQ(r.Name, "TEMP_1");
  const std::string longName(256, 'N');
  // In order: the name is missing, the index is negative, the index is one past the 32-bit
  // maximum, the value is not a number, the name has 256 characters, and the answer is an ERR
  // without a negative code.
  for (const std::string& bad :
       {std::string("OK 1 3 20 0 100 10 60"), std::string("OK 1 -1 20 0 100 10 60 T"),
        std::string("OK 1 2147483648 20 0 100 10 60 T"), std::string("OK 1 3 nan 0 1 0 1 T"),
        "OK 1 3 1 0 1 0 1 " + longName, std::string("ERR 1 3 1 0 1 0 1 T")}) {
    // A new record for each line, so the TagID check shows that a refused answer did not store its
    // identifier, which is 1 in these lines.
    TTagInfoRecord untouched = MakeTagInfoRecord();
    EXPECT_EQ(ParseInfoAnswer(bad, untouched), QEB_ERR_PROTOCOL) << bad;
    EXPECT_EQ(int64_t{untouched.TagID}, 0) << bad;
  }

  std::vector<std::string> names;
  // The count is followed by that many pairs of name and value; only the names are kept.
  ASSERT_EQ(ParseListAnswer("OK 2 TEMP_1 20 Door 1", names), QEB_OK);
  EXPECT_EQ(names, (std::vector<std::string>{"TEMP_1", "Door"}));
  // The count must agree with the pairs that follow. The last line claims the largest signed
  // 64-bit count with a single pair, so arithmetic on the count before checking it could overflow.
  for (const char* bad : {"OK 3 TEMP_1 20 Door 1", "OK 2 TEMP_1 20 Door", "OK -1", "OK",
                          "OK 9223372036854775807 A 1"})
    EXPECT_EQ(ParseListAnswer(bad, names), QEB_ERR_PROTOCOL) << bad;

  int32_t connection = -1;
  EXPECT_EQ(ParseHelloAnswer("OK 5", connection), QEB_OK);
  EXPECT_EQ(connection, 5);
  // One more than a signed 32-bit connection number can hold.
  EXPECT_EQ(ParseHelloAnswer("OK 2147483648", connection), QEB_ERR_PROTOCOL);
  double value = 0;
  EXPECT_EQ(ParseValueAnswer("OK -5.5", value), QEB_OK);
  EXPECT_EQ(value, -5.5);
  EXPECT_EQ(ParseValueAnswer("OK 1e999", value), QEB_ERR_PROTOCOL);
}

// Compares folded names with each other and not with a fixed text, so it does not matter which
// letter case folding produces. Е and Ё stay different letters, and so do Latin and Cyrillic
// letters that look the same.
TEST(ProtocolTest, NamesFoldLatinAndCyrillic) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"temp_1", "TEMP_1", true},   {"датчик", "ДАТЧИК", true}, {"ёлка", "ЁЛКА", true},
      {"їжак", "ЇЖАК", true},       {"Mix_Ж", "mix_ж", true},   {"TEMP_1", "TEMP_2", false},
      {"Е", "Ё", false},            {"A", "А", false},  // Latin A is not Cyrillic А
  };
  for (const auto& c : cases)
    EXPECT_EQ(ScadaFoldName(c.a) == ScadaFoldName(c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
