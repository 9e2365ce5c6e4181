/*
 * Runs the real server program with --check on a temporary settings folder and examines its exit
 * code and printed text. The program's path comes from the environment variable PVS_SERVER, and
 * the fixture fails a test at once if it is not set. Tests write the settings file through
 * TPellmarSettings or by hand, then run the check once. Exit code 0 covers defaults and mere
 * warnings; 2 stands for a missing folder, an oversized file or a refused camera name.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "settings/pellmar_settings.h"
#include "settings/xml_data.h"

namespace fs = std::filesystem;

namespace {

struct TRun {
  // Stays -1 when the program could not be run or did not exit normally, so it matches none of the
  // expected codes.
  int exitCode = -1;
  std::string out;
};

TRun RunCheck(const std::string& dir) {
  const char* server = std::getenv("PVS_SERVER");
  TRun run;
  if (server == nullptr) return run;
  // The single quotes keep blanks in paths together, provided the paths hold no single quote.
  // Error output joins standard output, so the tests can search both in one text.
  const std::string cmd = std::string("'") + server + "' --dir '" + dir + "' --check 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
  // Called after reading to the end, so the child never blocks on a full pipe. The result is a
  // wait status that must be unpacked to get the exit code.
  const int status = pclose(p);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class CheckCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("PVS_SERVER"), nullptr);
    std::string tmpl = (fs::temp_directory_path() / "pvs_check_XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer of tmpl.
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(CheckCommand, SaysPlainlyThatDefaultsApplyWithoutAFile) {
  const TRun run = RunCheck(dir_);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("No settings file"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("the defaults apply"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("48080"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Cameras: 0"), std::string::npos) << run.out;
}

TEST_F(CheckCommand, ListsCamerasInFileOrderWithoutPasswords) {
  TPellmarSettings s;
  s.General.http_password = "HttpSecret1";
  s.General.http_username = "operator";
  // Neither ascending nor descending by name, so a sorted listing could not pass for file order.
  for (const char* name : {"Zeta", "Камера", "Alpha"}) {
    THikVisionCAMSettings cam;
    cam.name = name;
    cam.password = std::string("CamSecret-") + (name[0] == 'Z' ? "z" : "o");
    s.AddCamera(cam);
  }
  ASSERT_TRUE(s.SaveToFile(dir_ + "/pellmar_video_server.xml"));
  std::ofstream(dir_ + "/pellmar_video_server.ini")
      << "[snapshot]\nsnapshot_waiting_interval=70000\n";

  const TRun run = RunCheck(dir_);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  // All the passwords above contain "Secret", the HTTP one included, so one search covers them.
  EXPECT_EQ(run.out.find("Secret"), std::string::npos) << "a password was printed";
  EXPECT_NE(run.out.find("***"), std::string::npos);
  EXPECT_NE(run.out.find("operator"), std::string::npos);
  // The 70000 from the ini file comes out as 70000 - 65536 = 4464, the value left in 16 bits.
  EXPECT_NE(run.out.find("4464 ms"), std::string::npos) << run.out;
  const size_t z = run.out.find("Camera 1: Zeta");
  const size_t k = run.out.find("Camera 2: Камера");
  const size_t a = run.out.find("Camera 3: Alpha");
  // Checked first because npos is the largest size_t and would satisfy the comparisons below for a
  // missing camera.
  ASSERT_NE(z, std::string::npos) << run.out;
  ASSERT_NE(k, std::string::npos) << run.out;
  ASSERT_NE(a, std::string::npos) << run.out;
  EXPECT_LT(z, k);
  EXPECT_LT(k, a);
}

TEST_F(CheckCommand, WarnsAboutADamagedFile) {
  std::ofstream(dir_ + "/pellmar_video_server.xml")
      << "<?xml version=\"1.0\"?>\n<pellmar_video_server/>\n";
  // The file has the right root element but nothing inside it. That earns a warning, not a failing
  // exit code.
  const TRun run = RunCheck(dir_);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("damaged"), std::string::npos) << run.out;
}

TEST_F(CheckCommand, AFolderThatDoesNotExistIsAUsageError) {
  const std::string missing = dir_ + "/no-such-folder";
  const TRun run = RunCheck(missing);
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_NE(run.out.find(missing + " given with --dir does not exist"), std::string::npos)
      << run.out;
  // A mere check must not create the folder it was pointed at.
  EXPECT_FALSE(fs::exists(missing));
}

// A name that is not one folder name would record elsewhere on the disk: --check names the
// camera and the rule, still lists the rest, and exits as for bad usage.
TEST_F(CheckCommand, RefusesACameraNameThatIsNotOneFolderName) {
  TPellmarSettings s;
  for (const char* name : {"Good", "../x", "Tab\tName"}) {
    THikVisionCAMSettings cam;
    cam.name = name;
    s.AddCamera(cam);
  }
  ASSERT_TRUE(s.SaveToFile(dir_ + "/pellmar_video_server.xml"));
  const TRun run = RunCheck(dir_);
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_NE(run.out.find("Camera 1: Good"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("camera 2 \"../x\" is not started: имя камеры не может содержать «/» и "
                         "«\\»"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("camera 3 \"Tab\\x09Name\" is not started: имя камеры не может "
                         "содержать управляющие символы"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find('\t'), std::string::npos) << "a name was printed raw: " << run.out;
  // Letter case matters: "Camera 1: Good" is the listing, while a refusal begins with a small
  // "camera". The accepted camera must have no such line.
  EXPECT_EQ(run.out.find("camera 1 "), std::string::npos) << run.out;
}

// An identifier holding a quote made the stored description unreadable after a save; the
// camera then never records, so --check says so for that camera alone.
TEST_F(CheckCommand, WarnsAboutACameraWhoseDescriptionCannotBeRead) {
  TPellmarSettings s;
  for (const char* id : {"котёл \"1\"", "fine"}) {
    THikVisionCAMSettings cam;
    cam.name = std::string("Cam-") + (id[0] == 'f' ? "fine" : "quote");
    // The identifier is escaped for the inner description here; the save then stores that whole
    // text as a field of the camera.
    cam.conditions = std::string("<eventinfo eventid=\"") + XmlEscape(id) +
                     "\" eventtype=\"2\" datastr=\"T\" lowrange=\"0.0000\" "
                     "hirange=\"60.0000\" useminworkrange=\"0\" usemaxworkrange=\"0\" />";
    s.AddCamera(cam);
  }
  ASSERT_TRUE(s.SaveToFile(dir_ + "/pellmar_video_server.xml"));
  const TRun run = RunCheck(dir_);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  const size_t warning = run.out.find("stored event description cannot be read");
  ASSERT_NE(warning, std::string::npos) << run.out;
  // Searches again from just past the first hit, so exactly one warning is accepted. The two
  // checks below place it between the headings of the two cameras.
  EXPECT_EQ(run.out.find("stored event description cannot be read", warning + 1),
            std::string::npos)
      << run.out;
  EXPECT_LT(run.out.find("Camera 1:"), warning);
  EXPECT_GT(run.out.find("Camera 2:"), warning);
}

// Another tool wrote passwords holding '<': the one a save keeps is not mentioned, the one
// it would change is, under its camera and without the value.
TEST_F(CheckCommand, WarnsAboutValuesASaveWouldChange) {
  // Written by hand because SaveToFile would already apply the change that the warning is about.
  std::ofstream(dir_ + "/pellmar_video_server.xml")
      << "<pellmar_video_server>\r\n<general><http_password>ok<pw</http_password></general>\r\n"
         "<hikvision>\r\n<cam><name>One</name><password>pa<ss</password></cam>\r\n"
         "<cam><name>Two</name><password>Se</cret</password></cam>\r\n"
         "</hikvision>\r\n</pellmar_video_server>\r\n";
  const TRun run = RunCheck(dir_);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  const std::string warning =
      "  Warning: saving the settings would change password: a \"<\" before \"/\" or before "
      "the name of an element around it is left out.\n";
  const size_t at = run.out.find(warning);
  ASSERT_NE(at, std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Warning: saving", at + warning.size()), std::string::npos) << run.out;
  EXPECT_GT(at, run.out.find("Camera 2: Two"));
  // Searches for "cret" because the value is split by "</", so "Secret" would not occur even if it
  // were printed.
  EXPECT_EQ(run.out.find("cret"), std::string::npos) << "a password was printed";
}

TEST_F(CheckCommand, AFileOverTheSizeLimitIsAUsageError) {
  const std::string file = dir_ + "/pellmar_video_server.xml";
  std::ofstream(file) << "";
  // Growing the file by resizing writes no data. The limit plus one gives the 16777217 expected
  // below, so a file of 16777216 bytes is the largest allowed.
  fs::resize_file(file, kMaxSettingsFileBytes + 1);
  const TRun run = RunCheck(dir_);
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_NE(run.out.find("is not read: it holds 16777217 bytes"), std::string::npos) << run.out;
}

}  // namespace
