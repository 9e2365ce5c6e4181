/*
 * Checks the settings file from both sides: the exact text that a save writes, and what a load
 * makes of whole, damaged, foreign or oversized input. Many tests send a TPellmarSettings through
 * SaveToFile or WriteToStrings and back through LoadFromFile, ReadFromText or ReadFromStrings,
 * then compare written lines or fields. ValuesChangedBySave is held against the same round trip,
 * so a value may differ after it only when reported. Tests that touch the disk work in a TempDir,
 * where leftover files can be counted. LoadSettingsReport and SettingsFileWarning turn the outcome
 * into a state and a line for the operator.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "settings/pellmar_settings.h"
#include "settings/settings_file_report.h"
#include "settings/text_codec.h"
#include "settings/xml_data.h"

namespace fs = std::filesystem;

namespace {

// A folder of its own for each instance, deleted with its contents when the object goes out of
// scope, also after a failed ASSERT, which returns from the test normally.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so it needs a writable buffer; the pointer it returns
    // points into tmpl, and path_ takes a copy before tmpl is gone.
    std::string tmpl = (fs::temp_directory_path() / "pvs_settings_XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // An empty name yields the folder itself with a trailing slash, which one test uses as a path
  // that is not a file.
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  // The order of directory_iterator is unspecified, so callers compare sizes, a single name or
  // sorted lists.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename());
    return names;
  }

 private:
  fs::path path_;
};

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Splits at the line feed alone, so text with CR LF endings leaves a CR at the end of its lines,
// and the reader has to cope with that. A last line without a line end is still returned, and
// empty text gives no lines.
TStringList Lines(const std::string& text) {
  TStringList lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

TEST(SettingsFile, DefaultsWithOneCameraAreWrittenByteForByte) {
  // The literal fixes indentation, key order, letter case and line ends, as well as the spelling
  // of keys such as shapshot_width. With a changed key, the reader would no longer find that value
  // in files saved before the change.
  const std::string expected =
      "<pellmar_video_server>\r\n"
      "   <general>\r\n"
      "      <service_enabled>False</service_enabled>\r\n"
      "      <http_port>48080</http_port>\r\n"
      "      <http_username></http_username>\r\n"
      "      <http_password></http_password>\r\n"
      "      <base_folder></base_folder>\r\n"
      "      <MaxDVRCamSize>5120</MaxDVRCamSize>\r\n"
      "      <MaxVideoFileSize>720</MaxVideoFileSize>\r\n"
      "   </general>\r\n"
      "   <hikvision>\r\n"
      "      <cam>\r\n"
      "         <name>HikVision</name>\r\n"
      "         <description></description>\r\n"
      "         <ip_address>127.0.0.1</ip_address>\r\n"
      "         <user_name></user_name>\r\n"
      "         <password></password>\r\n"
      "         <enabled>True</enabled>\r\n"
      "         <icmp_enabled>True</icmp_enabled>\r\n"
      "         <icmp_timeout>500</icmp_timeout>\r\n"
      "         <ICMPTryCountLimit>3</ICMPTryCountLimit>\r\n"
      "         <CheckConnectionTagName></CheckConnectionTagName>\r\n"
      "         <save_data>False</save_data>\r\n"
      "         <http_enabled>True</http_enabled>\r\n"
      "         <shapshot_width>640</shapshot_width>\r\n"
      "         <shapshot_height>480</shapshot_height>\r\n"
      "         <conditions>False</conditions>\r\n"
      "         <saving_time>120</saving_time>\r\n"
      "         <MaxContinuousSavingTime>120</MaxContinuousSavingTime>\r\n"
      "         <RecordStateTagName></RecordStateTagName>\r\n"
      "      </cam>\r\n"
      "   </hikvision>\r\n"
      "</pellmar_video_server>\r\n";
  TempDir dir;
  TPellmarSettings s;
  s.AddCamera(THikVisionCAMSettings{});
  ASSERT_TRUE(s.SaveToFile(dir.File("s.xml")));
  EXPECT_EQ(ReadBytes(dir.File("s.xml")), expected);

  TPellmarSettings back;
  ASSERT_TRUE(back.LoadFromFile(dir.File("s.xml")));
  ASSERT_EQ(back.Count(), 1);
  TStringList a, b;
  s.WriteToStrings(a);
  back.WriteToStrings(b);
  EXPECT_EQ(a, b);
}

TEST(SettingsFile, ValueFormsOfTheWriter) {
  TPellmarSettings s;
  s.General.http_password = " p w ";
  s.General.MaxDVRCamSize = 4294967295u;
  THikVisionCAMSettings cam;
  cam.name = " Cam ";
  cam.description = "\"q\" 'a'";
  cam.CheckConnectionTagName = "\t LINK \r\n";
  cam.RecordStateTagName = " REC ";
  cam.icmp_timeout = -1;
  cam.saving_time = 0;
  s.AddCamera(cam);
  TStringList lines;
  ASSERT_TRUE(s.WriteToStrings(lines));
  // Blanks at the ends survive in http_password and name, but are cut from the two tag names,
  // along with tabs and line ends. In description a double quote becomes &quot and a single one
  // &bdquo, both without a semicolon. 4294967295 is written as unsigned, while icmp_timeout keeps
  // its minus sign.
  const std::string expected[] = {
      "      <http_password> p w </http_password>",
      "      <MaxDVRCamSize>4294967295</MaxDVRCamSize>",
      "         <name> Cam </name>",
      "         <description>&quotq&quot &bdquoa&bdquo</description>",
      "         <icmp_timeout>-1</icmp_timeout>",
      "         <CheckConnectionTagName>LINK</CheckConnectionTagName>",
      "         <saving_time>0</saving_time>",
      "         <RecordStateTagName>REC</RecordStateTagName>",
  };
  for (const auto& line : expected) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
}

TEST(SettingsFile, CyrillicIsStoredAsWindows1251AndReadsBack) {
  TempDir dir;
  TPellmarSettings s;
  THikVisionCAMSettings cam;
  cam.name = "Камера Ёлка";
  cam.description = "первая <строка>\r\nвторая";
  cam.conditions = "&gt";
  s.General.http_username = "оператор";
  s.AddCamera(cam);
  ASSERT_TRUE(s.SaveToFile(dir.File("s.xml")));

  const std::string bytes = ReadBytes(dir.File("s.xml"));
  EXPECT_NE(bytes.find("<name>\xCA\xE0\xEC\xE5\xF0\xE0 \xA8\xEB\xEA\xE0</name>\r\n"),
            std::string::npos);
  // The less-than sign is stored as &lt, the greater-than sign as &gt and the line break as
  // &cr&fl, so the two-line description takes one line in the file.
  EXPECT_NE(bytes.find("<description>\xEF\xE5\xF0\xE2\xE0\xFF &lt\xF1\xF2\xF0\xEE\xEA\xE0&gt&cr&fl"
                       "\xE2\xF2\xEE\xF0\xE0\xFF</description>\r\n"),
            std::string::npos);
  // 0xD0 is also the Windows-1251 code of the capital letter Р, which none of these texts
  // contains; adding one would make this check fail although the file is right.
  EXPECT_EQ(bytes.find("\xD0"), std::string::npos) << "no UTF-8 lead bytes of Cyrillic on disk";

  TPellmarSettings back;
  ASSERT_TRUE(back.LoadFromFile(dir.File("s.xml")));
  ASSERT_EQ(back.Count(), 1);
  EXPECT_EQ(back.GetItem(0)->name, cam.name);
  EXPECT_EQ(back.GetItem(0)->description, cam.description);
  EXPECT_EQ(back.GetItem(0)->conditions, ">") << "&gt typed as text reads back as >";
  EXPECT_EQ(back.General.http_username, "оператор");
}

TEST(SettingsFile, CharactersOutsideWindows1251BecomeQuestionMarks) {
  TempDir dir;
  TPellmarSettings s;
  THikVisionCAMSettings cam;
  cam.name = "Cam é😀 €";
  s.AddCamera(cam);
  ASSERT_TRUE(s.SaveToFile(dir.File("s.xml")));
  // One mark per character, not per byte: é takes two bytes in UTF-8 and 😀 four, yet each becomes
  // a single question mark. The euro sign has the Windows-1251 code 0x88 and survives.
  EXPECT_NE(ReadBytes(dir.File("s.xml")).find("<name>Cam ?? \x88</name>"), std::string::npos);
  TPellmarSettings back;
  back.LoadFromFile(dir.File("s.xml"));
  ASSERT_EQ(back.Count(), 1);
  EXPECT_EQ(back.GetItem(0)->name, "Cam ?? €");
}

// What a save stores of one text value, whether it reports the change, and that nothing
// else in the file is disturbed by it.
TEST(SettingsFile, ValuesAreKeptOnSaveOrTheChangeIsReported) {
  enum TWhere { kHttpPassword, kCameraPassword, kCameraName, kDescription };
  // In a raw value a less-than sign is dropped where it would start a closing tag or open the
  // value's own or an enclosing element, so a</b becomes a/b. Of two in a row before cam both go,
  // since dropping one would leave a cam opening. In http_password a cam opening stays, because no
  // cam encloses that value, but general does. The changes are flags that combine: " </" loses its
  // sign and its leading blank and reads back as "/".
  const struct {
    TWhere where;
    unsigned changes;  // what ValuesChangedBySave says
    std::string value;
    std::string stored;  // what reads back
  } cases[] = {
      {kCameraPassword, 0, "pa<ss", "pa<ss"},
      {kHttpPassword, 0, "pa<ss", "pa<ss"},
      {kCameraPassword, kChangeMarkup, "a</b", "a/b"},
      {kCameraPassword, 0, "x<", "x<"},
      {kCameraPassword, 0, "<", "<"},
      {kCameraPassword, 0, "", ""},
      {kCameraPassword, 0, "a<b>c", "a<b>c"},
      // Openings of the value's own element or of one around it would nest.
      {kCameraPassword, kChangeMarkup, "<password>x", "password>x"},
      {kCameraName, kChangeMarkup, "<cam x", "cam x"},
      {kCameraName, kChangeMarkup, "<<cam>", "cam>"},
      {kHttpPassword, 0, "<cam>", "<cam>"},
      {kHttpPassword, kChangeMarkup, "<general>", "general>"},
      {kCameraName, 0, "<cam/><cam x/>", "<cam/><cam x/>"},
      {kCameraPassword, kChangeMarkup, "x<password>y</password>z", "xpassword>y/password>z"},
      {kCameraName, 0, "Ворота<Ёлка>", "Ворота<Ёлка>"},
      {kCameraName, kChangeCodePage, "Cam é", "Cam ?"},
      {kHttpPassword, kChangeEdgeBlanks, " p w ", "p w"},
      {kCameraPassword, kChangeLineBreaks, "a\nb", "a\r\nb"},
      {kCameraPassword, 0, "a\r\nb", "a\r\nb"},
      {kCameraPassword, kChangeMarkup | kChangeEdgeBlanks, " </", "/"},
      {kDescription, 0, "a</b>\r\n\"c\"", "a</b>\r\n\"c\""},
      {kDescription, kChangeEscapeWord, "&lt", "<"},
  };
  TempDir dir;
  const std::string path = dir.File("s.xml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TPellmarSettings s;
    // The neighbours get values other than the defaults (48080, an empty folder, 120), because a
    // read starts from defaults and a value that broke the structure could otherwise go unnoticed.
    s.General.http_port = 8123;
    s.General.base_folder = "/v";
    for (const char* name : {"first", "second"}) {
      THikVisionCAMSettings cam;
      cam.name = name;
      cam.saving_time = 42;
      s.AddCamera(cam);
    }
    THikVisionCAMSettings& cam = *s.GetItem(0);
    std::string* field = c.where == kHttpPassword     ? &s.General.http_password
                         : c.where == kCameraPassword ? &cam.password
                         : c.where == kCameraName     ? &cam.name
                                                      : &cam.description;
    *field = c.value;
    // Asked before the save, as the report is a forecast of it. Camera is -1 for the general
    // section and otherwise the index of the camera.
    const std::vector<TUnsavableValue> report = ValuesChangedBySave(s);
    if (c.changes == 0) {
      EXPECT_TRUE(report.empty());
    } else {
      ASSERT_EQ(report.size(), 1u);
      EXPECT_EQ(report[0].Camera, c.where == kHttpPassword ? -1 : 0);
      EXPECT_EQ(report[0].Changes, c.changes) << ValueChangeText(report[0].Changes);
    }

    ASSERT_TRUE(s.SaveToFile(path));
    TPellmarSettings back;
    ASSERT_TRUE(back.LoadFromFile(path));
    ASSERT_EQ(back.Count(), 2);
    const THikVisionCAMSettings& read = *back.GetItem(0);
    EXPECT_EQ(c.where == kHttpPassword     ? back.General.http_password
              : c.where == kCameraPassword ? read.password
              : c.where == kCameraName     ? read.name
                                           : read.description,
              c.stored);
    EXPECT_EQ(back.General.http_port, 8123);
    EXPECT_EQ(back.General.base_folder, "/v");
    EXPECT_EQ(read.saving_time, 42);
    EXPECT_EQ(back.GetItem(1)->name, "second");
    EXPECT_TRUE(ValuesChangedBySave(back).empty()) << "one save reaches a fixed point";
  }
}

// A small deterministic generator, so a failing case can be rebuilt from its number.
class TLcg {
 public:
  // Unsigned arithmetic wraps modulo 2 to the 64th, which is well defined. The seed goes through
  // one step first, so neighbouring case numbers do not start from neighbouring states.
  explicit TLcg(uint64_t seed) : state_(seed * 6364136223846793005u + 1442695040888963407u) {}
  uint32_t Next(uint32_t bound) {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    // Takes the upper 31 bits, because the low bits of such a generator repeat after short
    // periods. bound must not be 0; the result runs from 0 to bound - 1.
    return static_cast<uint32_t>(state_ >> 33) % bound;
  }

 private:
  uint64_t state_;
};

// Files written by another tool: every text value is drawn from pieces that are markup to
// the reader or next to it. Load, save and load again: whatever the save does not keep
// it reports, and from the first save on the file is a fixed point.
TEST(SettingsFile, LoadSaveLoadOfGeneratedFilesKeepsOrReports) {
  // The number of a case fixes the draws, not the text: adding, removing or moving a piece gives
  // the same number another file.
  const char* pieces[] = {"<",     "/",       ">",   "</",  "a", " ",          "Ж",
                          "pa<ss", "<cam>",   "cam", "&lt", "&", "password",   "<name ",
                          "/>",    "general", "\t",  "\"",  "'", "</password>"};
  const char* plainKeys[] = {"name",
                             "ip_address",
                             "user_name",
                             "password",
                             "CheckConnectionTagName",
                             "RecordStateTagName"};
  const char* generalKeys[] = {"http_username", "http_password", "base_folder"};
  auto value = [&](TLcg& rng) {
    std::string v;
    for (uint32_t n = rng.Next(6); n > 0; --n) v += pieces[rng.Next(std::size(pieces))];
    return v;
  };
  auto encode = [](const std::string& text) { return SettingsTextFromBytes(Utf8ToCp1251(text)); };
  auto fileOf = [](const TPellmarSettings& s) {
    TStringList lines;
    s.WriteToStrings(lines);
    std::string text;
    for (const auto& line : lines) text += line + "\r\n";
    return text;
  };
  int reported = 0, kept = 0;
  for (uint64_t n = 0; n < 3000; ++n) {
    SCOPED_TRACE(n);
    TLcg rng(n);
    std::string file = "<pellmar_video_server>\r\n<general>\r\n";
    for (const char* key : generalKeys)
      file += std::string("<") + key + ">" + value(rng) + "</" + key + ">\r\n";
    file += "<http_port>7</http_port>\r\n</general>\r\n<hikvision>\r\n";
    for (uint32_t cams = 1 + rng.Next(2); cams > 0; --cams) {
      file += "<cam>\r\n";
      for (const char* key : plainKeys)
        file += std::string("<") + key + ">" + value(rng) + "</" + key + ">\r\n";
      file += "<description>" + value(rng) + "</description>\r\n<saving_time>9</saving_time>\r\n";
      file += "</cam>\r\n";
    }
    file += "</hikvision>\r\n</pellmar_video_server>\r\n";

    TPellmarSettings first;
    // The result is not checked: the drawn pieces may stop the reading early. Whatever first then
    // holds is the starting point for the comparison.
    first.ReadFromText(encode(file));
    const std::vector<TUnsavableValue> changes = ValuesChangedBySave(first);
    (changes.empty() ? kept : reported) += 1;
    const std::string saved = fileOf(first);
    TPellmarSettings second;
    // A file written by the program itself has to be read to its end, whatever text the values
    // held.
    ASSERT_TRUE(second.ReadFromText(encode(saved))) << saved;
    ASSERT_EQ(second.Count(), first.Count());
    EXPECT_EQ(second.General.http_port, first.General.http_port);
    auto reportedAt = [&](int32_t camera, const std::string& key) {
      return std::any_of(changes.begin(), changes.end(), [&](const TUnsavableValue& v) {
        return v.Camera == camera && v.Key == key;
      });
    };
    TStringList a, b;
    first.WriteToStrings(a);
    second.WriteToStrings(b);
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (a[i] == b[i]) continue;
      // Only a reported value may differ; find which.
      int32_t camera = -1;
      // Starts at -1 and adds one for each camera opening up to line i, so a line of the general
      // section gives -1, matching Camera in the report, and one of the second camera gives 1.
      // Value lines of a camera are indented deeper, so they cannot equal this string.
      for (size_t j = 0; j <= i; ++j) camera += a[j] == "      <cam>" ? 1 : 0;
      const std::string key = a[i].substr(a[i].find('<') + 1, a[i].find('>') - a[i].find('<') - 1);
      EXPECT_TRUE(reportedAt(camera, key)) << a[i] << " / " << b[i];
    }
    EXPECT_EQ(fileOf(second), saved) << "the first save is a fixed point";
    EXPECT_TRUE(ValuesChangedBySave(second).empty());
  }
  // Both kinds occur, so neither branch above goes untested.
  EXPECT_GT(kept, 100);
  EXPECT_GT(reported, 100);
}

// One damaged text with what has to survive it. The cameras member lists the names in file order;
// check looks at further fields and may be null. A true complete does not mean that nothing was
// lost: a dropped camera or a half-read one still gives true.
struct DamagedCase {
  const char* title;
  std::string text;
  bool complete;  // what ReadFromStrings reports
  std::vector<std::string> cameras;
  std::function<void(const TPellmarSettings&)> check;
};

std::string Root(const std::string& body) {
  return "<pellmar_video_server>\r\n" + body + "\r\n</pellmar_video_server>\r\n";
}

TEST(SettingsFile, DamagedFilesKeepWhatWasReadBeforeTheDamage) {
  // The cost of the damage depends on its place. Inside a cam it takes that camera or its later
  // values, and the next cam is still read. A foreign child among the cams, or a child of general
  // with an unquoted attribute, stops the whole reading, so blocks behind it keep their defaults.
  // Of a key given twice the later value wins.
  const std::vector<DamagedCase> cases = {
      {"xml declaration",
       "<?xml version=\"1.0\"?>\r\n" +
           Root("<general><service_enabled>True</service_enabled></general>"
                "<hikvision><cam><name>A</name></cam></hikvision>"),
       false,
       {},
       [](const TPellmarSettings& s) { EXPECT_FALSE(s.General.service_enabled); }},
      {"comments",
       "<!-- head -->\r\n" +
           Root("<!-- a --><general><!-- b --><http_port>1</http_port></general>"
                "<!-- c --><hikvision><!-- d --><cam><name>A</name><!-- e --></cam></hikvision>"),
       true,
       {"A"},
       [](const TPellmarSettings& s) { EXPECT_EQ(s.General.http_port, 1); }},
      {"unclosed comment",
       "<!-- head\r\n" + Root("<hikvision><cam/></hikvision>"),
       false,
       {},
       nullptr},
      {"names in other case",
       Root("<GENERAL><Http_Port>2</Http_Port></GENERAL>"
            "<HIKVISION><CAM><NAME>A</NAME></CAM></HIKVISION>"),
       true,
       {"A"},
       [](const TPellmarSettings& s) { EXPECT_EQ(s.General.http_port, 2); }},
      {"foreign child ends the list",
       Root("<hikvision><cam><name>A</name></cam><camera><name>B</name></camera>"
            "<cam><name>C</name></cam></hikvision><general><http_port>3</http_port></general>"),
       false,
       {"A"},
       [](const TPellmarSettings& s) { EXPECT_EQ(s.General.http_port, 48080); }},
      {"unquoted attribute drops that camera",
       Root("<hikvision><cam><name>A</name></cam><cam><name id=5>B</name></cam>"
            "<cam><name>C</name></cam></hikvision>"),
       true,
       {"A", "C"},
       nullptr},
      {"unclosed child ends the camera",
       Root("<hikvision><cam><name>A</name><enabled>False</enabled><ip_address>127.0.0.5"
            "<user_name>u</user_name></cam><cam><name>B</name></cam></hikvision>"),
       true,
       {"A", "B"},
       [](const TPellmarSettings& s) {
         // False was read before the unclosed ip_address and stays. ip_address and the user_name
         // after it keep their defaults, although user_name is well formed.
         EXPECT_FALSE(s.GetItem(0)->enabled);
         EXPECT_EQ(s.GetItem(0)->ip_address, "127.0.0.1");
         EXPECT_EQ(s.GetItem(0)->user_name, "");
       }},
      {"values that do not convert",
       Root("<general><service_enabled>yes</service_enabled><http_port>70000</http_port>"
            "<MaxDVRCamSize>777</MaxDVRCamSize><MaxDVRCamSize>lots</MaxDVRCamSize>"
            "<MaxVideoFileSize>-1</MaxVideoFileSize></general>"
            "<hikvision><cam><enabled>yes</enabled><save_data>yes</save_data>"
            "<icmp_enabled>0</icmp_enabled><http_enabled>2.5</http_enabled>"
            "<icmp_timeout>99999999999</icmp_timeout><ICMPTryCountLimit>-1</ICMPTryCountLimit>"
            "<shapshot_width> 800 </shapshot_width><shapshot_height>x</shapshot_height>"
            "<saving_time>-5</saving_time></cam>"
            "<cam><enabled>1</enabled><save_data>FALSE</save_data></cam></hikvision>"),
       true,
       {"HikVision", "HikVision"},
       [](const TPellmarSettings& s) {
         // The text yes turns service_enabled and save_data on but counts as false for enabled, so
         // the flags do not share one conversion.
         EXPECT_TRUE(s.General.service_enabled);
         // 70000 - 65536 = 4464; in the same way -1 becomes 65535 in ICMPTryCountLimit and
         // 4294967295 in MaxVideoFileSize, the largest values of 16 and 32 bits.
         EXPECT_EQ(s.General.http_port, 4464);
         // The second MaxDVRCamSize does not convert, so the value read just before it stays, not
         // the default 5120.
         EXPECT_EQ(s.General.MaxDVRCamSize, 777u);
         EXPECT_EQ(s.General.MaxVideoFileSize, 4294967295u);
         const THikVisionCAMSettings* a = s.GetItem(0);
         EXPECT_FALSE(a->enabled);
         EXPECT_TRUE(a->save_data);
         EXPECT_FALSE(a->icmp_enabled);
         EXPECT_TRUE(a->http_enabled);
         EXPECT_EQ(a->icmp_timeout, 500);
         EXPECT_EQ(a->ICMPTryCountLimit, 65535);
         EXPECT_EQ(a->shapshot_width, 800);
         EXPECT_EQ(a->shapshot_height, 480);
         EXPECT_EQ(a->saving_time, -5);
         EXPECT_TRUE(s.GetItem(1)->enabled);
         EXPECT_FALSE(s.GetItem(1)->save_data);
       }},
      {"missing and letter-only MaxDVRCamSize",
       Root("<general><MaxDVRCamSize>abc</MaxDVRCamSize></general>"),
       true,
       {},
       [](const TPellmarSettings& s) {
         EXPECT_EQ(s.General.MaxDVRCamSize, 5120u);
         EXPECT_EQ(s.General.MaxVideoFileSize, 720u);
       }},
      {"self-closing cam has all defaults",
       Root("<hikvision><cam/><cam /></hikvision>"),
       true,
       {"HikVision", "HikVision"},
       [](const TPellmarSettings& s) {
         EXPECT_EQ(s.GetItem(0)->ip_address, "127.0.0.1");
         // conditions is a text field; its default is the word False, not a flag.
         EXPECT_EQ(s.GetItem(0)->conditions, "False");
       }},
      {"key twice, later wins",
       Root("<hikvision><cam><name>A</name><name>B</name></cam></hikvision>"),
       true,
       {"B"},
       nullptr},
      {"truncated file",
       "<pellmar_video_server>\r\n<hikvision><cam><name>A</name></cam>",
       false,
       {},
       nullptr},
      {"other root element",
       "<settings><hikvision><cam/></hikvision></settings>",
       false,
       {},
       nullptr},
      {"empty text", "", false, {}, nullptr},
      {"junk after the blocks",
       Root("<hikvision><cam/></hikvision> trailing words"),
       true,
       {"HikVision"},
       nullptr},
      {"unparsable general child stops everything",
       Root("<general><http_port>5</http_port><x a=b>1</x><base_folder>/v</base_folder></general>"
            "<hikvision><cam/></hikvision>"),
       false,
       {},
       [](const TPellmarSettings& s) {
         // The port was read before the attribute without quotes; base_folder and the hikvision
         // block behind it were not reached.
         EXPECT_EQ(s.General.http_port, 5);
         EXPECT_EQ(s.General.base_folder, "");
       }},
      {"nested cams of fewer closings",
       Root("<hikvision><cam><cam></cam></hikvision>"),
       false,
       {},
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.title);
    TPellmarSettings s;
    s.General.http_port = 1234;  // must be reset by every read
    // This camera must vanish, which shows that a read empties the list even when the text yields
    // nothing.
    s.AddCamera(THikVisionCAMSettings{});
    EXPECT_EQ(s.ReadFromStrings(Lines(tc.text)), tc.complete);
    std::vector<std::string> names;
    for (const THikVisionCAMSettings* c : s) names.push_back(c->name);
    EXPECT_EQ(names, tc.cameras);
    if (tc.check) tc.check(s);
  }
}

TEST(SettingsFile, LoadReportsTrueForDamagedFilesAndKeepsObjectWhenMissing) {
  TempDir dir;
  TPellmarSettings s;
  s.AddCamera(THikVisionCAMSettings{});
  s.General.http_port = 1;
  // False here means that no file could be read, and the object is left untouched. A damaged file
  // gives true, so a caller learns about damage from ReadFromStrings or LoadSettingsReport, not
  // from this result.
  EXPECT_FALSE(s.LoadFromFile(dir.File("missing.xml")));
  EXPECT_FALSE(s.LoadFromFile(dir.File("")));  // a folder
  EXPECT_EQ(s.Count(), 1);
  EXPECT_EQ(s.General.http_port, 1);

  WriteBytes(dir.File("decl.xml"), "<?xml version=\"1.0\"?>\r\n<pellmar_video_server/>\r\n");
  EXPECT_TRUE(s.LoadFromFile(dir.File("decl.xml")));
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.General.http_port, 48080);
}

TEST(SettingsFile, SaveReplacesAtomicallyAndKeepsTheOldFileOnFailure) {
  TempDir dir;
  const std::string path = dir.File("pellmar_video_server.xml");
  TPellmarSettings good;
  good.AddCamera(THikVisionCAMSettings{});
  ASSERT_TRUE(good.SaveToFile(path));
  const std::string before = ReadBytes(path);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

  // A full disk: the file size limit makes the write fail part-way.
  TPellmarSettings big;
  THikVisionCAMSettings cam;
  cam.description.assign(200000, 'x');
  big.AddCamera(cam);
  // Only the soft limit is lowered, since a lowered hard limit could not be raised again without
  // privileges. SIGXFSZ is ignored because its default action ends the process; once ignored, a
  // write past 4096 bytes fails with an error instead. Both are put back before the result is
  // checked, as the limit holds for other files the process writes.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = old;
  low.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  const bool saved = big.SaveToFile(path);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(saved);
  EXPECT_EQ(ReadBytes(path), before);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"pellmar_video_server.xml"})
      << "no temporary file is left behind";

  // A target that cannot be replaced (a folder) fails without leftovers.
  fs::create_directory(dir.File("sub.xml"));
  EXPECT_FALSE(good.SaveToFile(dir.File("sub.xml")));
  EXPECT_FALSE(good.SaveToFile(dir.File("no/such/folder.xml")));
  EXPECT_EQ(dir.Names().size(), 2u);

  // A successful replace leaves the file private even where it was group-readable; a
  // new file is private too.
  ASSERT_TRUE(big.SaveToFile(path));
  EXPECT_EQ(ReadBytes(path).size() > 200000, true);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(good.SaveToFile(dir.File("new.xml")));
  ASSERT_EQ(::stat(dir.File("new.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The file holds passwords: whatever stood at the path before, a save leaves a file only
// its owner can read, and a symbolic link keeps pointing at the file it named, which is
// replaced atomically in its own folder.
TEST(SettingsFile, SaveLeavesAPrivateFileAndWritesThroughLinks) {
  // One starting state of the folders. The first folder holds the path given to SaveToFile, the
  // second is a place that links may lead to; link and target are bare names, and
  // targetInElsewhere says which folder the target belongs to.
  struct TCase {
    const char* name;
    // Prepares the folder and returns the path handed to SaveToFile.
    std::function<std::string(const TempDir& here, const TempDir& elsewhere)> prepare;
    const char* link;    // the path that must still be a link afterwards, or nullptr
    const char* target;  // where the text must land
    bool targetInElsewhere;
  };
  const TCase cases[] = {
      {"new file", [](const TempDir& d, const TempDir&) { return d.File("s.xml"); }, nullptr,
       "s.xml", false},
      {"world-readable file",
       [](const TempDir& d, const TempDir&) {
         WriteBytes(d.File("s.xml"), "old");
         ::chmod(d.File("s.xml").c_str(), 0644);
         return d.File("s.xml");
       },
       nullptr, "s.xml", false},
      {"file open to everybody",
       [](const TempDir& d, const TempDir&) {
         WriteBytes(d.File("s.xml"), "old");
         ::chmod(d.File("s.xml").c_str(), 0666);
         return d.File("s.xml");
       },
       nullptr, "s.xml", false},
      {"relative link in the same folder",
       [](const TempDir& d, const TempDir&) {
         WriteBytes(d.File("real.xml"), "old");
         ::chmod(d.File("real.xml").c_str(), 0644);
         // A relative link is resolved against the folder it lies in, not the working directory,
         // so a save that used the link text as a path would write elsewhere.
         fs::create_symlink("real.xml", d.File("s.xml"));
         return d.File("s.xml");
       },
       "s.xml", "real.xml", false},
      {"absolute link to another folder",
       [](const TempDir& d, const TempDir& e) {
         WriteBytes(e.File("real.xml"), "old");
         fs::create_symlink(e.File("real.xml"), d.File("s.xml"));
         return d.File("s.xml");
       },
       "s.xml", "real.xml", true},
      {"chain of two links",
       [](const TempDir& d, const TempDir& e) {
         WriteBytes(e.File("real.xml"), "old");
         fs::create_symlink(e.File("real.xml"), d.File("middle.xml"));
         // s.xml leads to middle.xml and that to real.xml. A save that followed one step would
         // replace middle.xml with a regular file.
         fs::create_symlink("middle.xml", d.File("s.xml"));
         return d.File("s.xml");
       },
       "s.xml", "real.xml", true},
      {"link to a file not yet there",
       [](const TempDir& d, const TempDir& e) {
         // The link points to nothing yet, so the save has to create real.xml where it points and
         // may not put a file in place of the link.
         fs::create_symlink(e.File("real.xml"), d.File("s.xml"));
         return d.File("s.xml");
       },
       "s.xml", "real.xml", true},
  };
  TPellmarSettings s;
  s.General.http_password = "HttpSecret1";
  s.AddCamera(THikVisionCAMSettings{});
  for (const TCase& c : cases) {
    TempDir here, elsewhere;
    const std::string path = c.prepare(here, elsewhere);
    // Taken after prepare and before the save, so that the comparison below covers just what the
    // save adds.
    const std::vector<std::string> namesHere = here.Names();
    const std::vector<std::string> namesElsewhere = elsewhere.Names();
    ASSERT_TRUE(s.SaveToFile(path)) << c.name;

    const std::string target = (c.targetInElsewhere ? elsewhere : here).File(c.target);
    struct stat st {};
    // lstat does not follow links, so a link in the target's place would fail the regular-file
    // check. The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    EXPECT_NE(ReadBytes(target).find("HttpSecret1"), std::string::npos) << c.name;
    if (c.link) {
      EXPECT_TRUE(fs::is_symlink(here.File(c.link))) << c.name;
      EXPECT_EQ(ReadBytes(here.File(c.link)), ReadBytes(target)) << c.name;
    }
    // Nothing else appeared: no temporary file left, no regular file beside the link.
    std::vector<std::string> expectHere = namesHere, expectElsewhere = namesElsewhere;
    // here is empty beforehand only for the new file, and a target folder elsewhere is empty only
    // for the link to a file not yet there; in these two cases the save adds one name.
    if (namesHere.empty()) expectHere = {c.target};
    if (c.targetInElsewhere && namesElsewhere.empty()) expectElsewhere = {c.target};
    std::vector<std::string> gotHere = here.Names(), gotElsewhere = elsewhere.Names();
    std::sort(gotHere.begin(), gotHere.end());
    std::sort(expectHere.begin(), expectHere.end());
    std::sort(gotElsewhere.begin(), gotElsewhere.end());
    std::sort(expectElsewhere.begin(), expectElsewhere.end());
    EXPECT_EQ(gotHere, expectHere) << c.name;
    EXPECT_EQ(gotElsewhere, expectElsewhere) << c.name;
  }
}

// The one line the operator gets about the settings file says what was kept; for a file
// damaged before anything was read it does not claim that something was.
TEST(SettingsFileReport, SaysWhatWasKept) {
  TempDir dir;
  const std::string path = dir.File("pellmar_video_server.xml");
  TPellmarSettings two;
  two.General.http_port = 50001;
  for (const char* name : {"Cam1", "Cam2"}) {
    THikVisionCAMSettings cam;
    cam.name = name;
    two.AddCamera(cam);
  }
  TStringList whole;
  two.WriteToStrings(whole);
  std::string text;
  for (const auto& line : whole) text += line + "\r\n";
  // Something that is not a camera between the two cameras: reading stops there.
  const std::string secondCam = "<cam>";
  std::string cut = text;
  // The inner find locates the first camera; starting one character later, the outer one locates
  // the second. The foreign element goes right before it, so camera 1 and the general section lie
  // ahead of the damage.
  cut.insert(text.find(secondCam, text.find(secondCam) + 1), "<camera>x</camera>");
  const struct {
    const char* label;
    const char* content;  // null: no file
    std::string body;
    TSettingsFileState state;
    int32_t cameras;
    const char* says;
  } cases[] = {
      {"missing", nullptr, "", TSettingsFileState::Missing, 0, "no settings file"},
      {"whole", "", text, TSettingsFileState::Complete, 2, ""},
      {"empty", "", "", TSettingsFileState::Damaged, 0, "nothing could be read"},
      {"not settings", "", "<html><body>x</body></html>", TSettingsFileState::Damaged, 0,
       "nothing could be read"},
      {"damaged before camera 2", "", cut, TSettingsFileState::Damaged, 1,
       "kept what precedes the damage (1 camera"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one path, so the previous file has to go; this keeps the case without a file
    // right wherever it stands in the list.
    fs::remove(path);
    if (c.content) std::ofstream(path, std::ios::binary) << c.body;
    TPellmarSettings settings;
    const TSettingsFileReport r = LoadSettingsReport(path, settings);
    EXPECT_EQ(r.State, c.state);
    EXPECT_EQ(settings.Count(), c.cameras);
    const std::string line = SettingsFileWarning(r);
    if (*c.says == 0) {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_NE(line.find(c.says), std::string::npos) << line;
      EXPECT_NE(line.find(path), std::string::npos) << line;
    }
    // The general section precedes the cameras in the file, so it was read whole before the
    // damage.
    if (c.state == TSettingsFileState::Damaged && c.cameras > 0) {
      EXPECT_EQ(settings.General.http_port, 50001) << "the general settings were kept";
    }
  }
}

// A file over the limit is refused before it is read: the object stays as it was and the
// operator is told why and what runs instead. One byte less is read (here: damaged).
TEST(SettingsFileReport, AFileOverTheSizeLimitIsNotRead) {
  TempDir dir;
  const std::string path = dir.File("pellmar_video_server.xml");
  // The limit itself is still accepted: a file of exactly that size is read and found damaged, as
  // it holds nothing but zero bytes, while 16777216 + 1 = 16777217 is refused.
  const struct {
    uint64_t size;
    TSettingsFileState state;
  } cases[] = {{kMaxSettingsFileBytes, TSettingsFileState::Damaged},
               {kMaxSettingsFileBytes + 1, TSettingsFileState::TooLarge}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    WriteBytes(path, "");
    fs::resize_file(path, c.size);  // sparse: no disk space used
    // Filled beforehand so that the two outcomes differ: a refused file leaves the camera, while a
    // damaged one resets the object and leaves none.
    TPellmarSettings settings;
    settings.General.http_port = 1;
    settings.AddCamera(THikVisionCAMSettings{});
    const bool tooLarge = c.state == TSettingsFileState::TooLarge;
    EXPECT_EQ(settings.LoadFromFile(path), !tooLarge);
    EXPECT_EQ(settings.Count(), tooLarge ? 1 : 0);
    TStringList lines;
    EXPECT_EQ(ReadCp1251Lines(path, lines), !tooLarge);

    TPellmarSettings reported;
    const TSettingsFileReport r = LoadSettingsReport(path, reported);
    EXPECT_EQ(r.State, c.state);
    if (!tooLarge) continue;
    EXPECT_EQ(SettingsFileWarning(r),
              "the settings file " + path +
                  " is not read: it holds 16777217 bytes, more than "
                  "the 16 MB a settings file may have; running with the defaults (no cameras)");
  }
}

// Nesting deeper than any real file still reads to the end: the values after it count.
TEST(SettingsFile, DeepNestingIsReadThrough) {
  // A reader that called itself once per level would need 50000 nested calls here and could run
  // out of stack.
  const size_t depth = 50000;
  std::string open, close;
  for (size_t i = 0; i < depth; ++i) {
    open += "<x a=\"1\">";
    close += "</x>";
  }
  const std::string text = Root("<general>" + open + "v" + close +
                                "<http_port>7</http_port></general>"
                                "<hikvision>" +
                                open + close + "</hikvision>");
  TPellmarSettings s;
  // The x elements are skipped inside general, where the port behind them is still read, but in
  // hikvision an element other than cam ends the list, hence false.
  EXPECT_FALSE(s.ReadFromStrings(Lines(text))) << "x is not a cam";
  EXPECT_EQ(s.General.http_port, 7);
  const std::string cams = Root("<hikvision><cam>" + open + close +
                                "<name>deep</name></cam><cam><name>next</name></cam></hikvision>");
  // Inside a cam an unknown child is skipped with everything in it, so the name behind it and the
  // next camera are read.
  ASSERT_TRUE(s.ReadFromStrings(Lines(cams)));
  ASSERT_EQ(s.Count(), 2);
  EXPECT_EQ(s.GetItem(0)->name, "deep");
  EXPECT_EQ(s.GetItem(1)->name, "next");
}

}  // namespace
