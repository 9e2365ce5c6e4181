/*
 * Feeds small INI files to the readers and checks what they fall back to when a value is absent or
 * unusable, then checks how folder and file names are built from the application folder. Each INI
 * text is written to a temporary file, read through TIniFile and removed. The snapshot interval,
 * the application folder and the archive folder are process-wide state, so the order of the set
 * and read calls inside a test matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "settings/app_paths.h"
#include "settings/ini_file.h"
#include "settings/program_values.h"
#include "settings/stream_transport.h"

namespace fs = std::filesystem;

namespace {

std::string WriteTemp(const std::string& bytes) {
  static int n = 0;
  const std::string path = (fs::temp_directory_path() /
                            ("pvs_ini_" + std::to_string(getpid()) + "_" + std::to_string(++n)))
                               .string();
  // The unnamed stream closes at the end of this statement, so the file is complete before its
  // path is returned. Binary mode keeps the line ends as given.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(ProgramValues, SnapshotWaitingIntervalIsKeptModulo65536) {
  // Numbers wrap to 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535. Text, a number as large
  // as 99999999999, a commented line or a key in another section gives the default 5000, and of
  // two equal keys the first counts.
  const struct {
    std::string ini;
    uint16_t expected;
  } cases[] = {
      {"[snapshot]\r\nsnapshot_waiting_interval=70000\r\n", 4464},
      {"[snapshot]\nsnapshot_waiting_interval = 250\n", 250},
      {"[Snapshot]\nSnapshot_Waiting_Interval=65536\n", 0},
      {"[snapshot]\nsnapshot_waiting_interval=-1\n", 65535},
      {"[snapshot]\nsnapshot_waiting_interval=abc\n", 5000},
      {"[snapshot]\nsnapshot_waiting_interval=99999999999\n", 5000},
      {"[snapshot]\n;snapshot_waiting_interval=1\n", 5000},
      {"[other]\nsnapshot_waiting_interval=1\n[snapshot]\n", 5000},
      {"[snapshot]\nsnapshot_waiting_interval=7\nsnapshot_waiting_interval=8\n", 7},
      {"", 5000},
  };
  for (const auto& tc : cases) {
    const std::string path = WriteTemp(tc.ini);
    // No case expects 1, so a load that left the shared value alone would show.
    SnapshotWaitingInterval = 1;
    EXPECT_EQ(LoadSnapshotWaitingInterval(TIniFile(path)), tc.expected) << tc.ini;
    EXPECT_EQ(SnapshotWaitingInterval.load(), tc.expected) << tc.ini;
    fs::remove(path);
  }
  EXPECT_FALSE(TIniFile(fs::temp_directory_path().string()).Exists()) << "a folder is no INI file";
  const TIniFile missing("/nonexistent/pvs.ini");
  EXPECT_FALSE(missing.Exists());
  EXPECT_EQ(LoadSnapshotWaitingInterval(missing), 5000);
}

TEST(StreamTransport, ValuesThatCannotBeReadKeepTheDefaultAndSaySo) {
  // An odd first port is raised to the next even one, so 7001-7010 becomes 7002-7010. An unusable
  // range is dropped as a whole, back to 50000-50999, with one warning; 6000-6001 is taken, but
  // 7001-7002 is not.
  const struct {
    std::string ini;
    TRtspTransport transport;
    uint16_t first, last;
    std::string warning;  // the start of the only warning, "" for none
  } cases[] = {
      {"", TRtspTransport::Auto, 50000, 50999, ""},
      {"[camera]\nrtsp_transport=UDP\nrtp_udp_ports = 6000 - 6001\n", TRtspTransport::Udp, 6000,
       6001, ""},
      {"[camera]\nrtsp_transport=tcp\n", TRtspTransport::Tcp, 50000, 50999, ""},
      {"[camera]\nrtsp_transport=quic\n", TRtspTransport::Auto, 50000, 50999,
       "[camera] rtsp_transport=quic is not"},
      {"[camera]\nrtp_udp_ports=7001-7010\n", TRtspTransport::Auto, 7002, 7010, ""},
      {"[camera]\nrtp_udp_ports=7001-7002\n", TRtspTransport::Auto, 50000, 50999,
       "[camera] rtp_udp_ports=7001-7002 holds no even port"},
      {"[camera]\nrtp_udp_ports=0-100\n", TRtspTransport::Auto, 50000, 50999,
       "[camera] rtp_udp_ports=0-100 is not"},
      {"[camera]\nrtp_udp_ports=7000\n", TRtspTransport::Auto, 50000, 50999,
       "[camera] rtp_udp_ports=7000 is not"},
      {"[camera]\nrtp_udp_ports=65534-70000\n", TRtspTransport::Auto, 50000, 50999,
       "[camera] rtp_udp_ports=65534-70000 is not"},
  };
  for (const auto& tc : cases) {
    const std::string path = WriteTemp(tc.ini);
    const TRtspTransportIni read = ReadRtspTransport(TIniFile(path));
    fs::remove(path);
    EXPECT_EQ(read.settings.transport, tc.transport) << tc.ini;
    EXPECT_EQ(read.settings.udpPortFirst, tc.first) << tc.ini;
    EXPECT_EQ(read.settings.udpPortLast, tc.last) << tc.ini;
    ASSERT_EQ(read.warnings.size(), tc.warning.empty() ? 0u : 1u) << tc.ini;
    if (!tc.warning.empty()) {
      // With position 0, rfind can match at the start alone, which makes this a starts-with test.
      EXPECT_EQ(read.warnings[0].rfind(tc.warning, 0), 0u) << read.warnings[0];
    }
  }
}

TEST(IniFile, ReadStringTrimsUnquotesAndDecodes) {
  const std::string path = WriteTemp(
      "\xEF\xBB\xBF# comment\n[runtime]\nsocket = \"/run/a b\" \nname='x'\n"
      "empty=\n[camera]\ntitle=Камера\n");
  const TIniFile ini(path);
  EXPECT_TRUE(ini.Exists());
  EXPECT_EQ(ini.ReadString("runtime", "socket", "d"), "/run/a b");
  EXPECT_EQ(ini.ReadString("RUNTIME", "NAME", "d"), "x");
  // A key with an empty value counts as present, so the default is not used.
  EXPECT_EQ(ini.ReadString("runtime", "empty", "d"), "");
  EXPECT_EQ(ini.ReadString("runtime", "missing", "d"), "d");
  EXPECT_EQ(ini.ReadString("camera", "title", "d"), "Камера");
  EXPECT_EQ(ini.ReadInteger("camera", "title", -4), -4);
  fs::remove(path);

  // These bytes are not valid UTF-8 and are read as Windows-1251.
  const std::string cp = WriteTemp("[camera]\r\ntitle=\xCA\xE0\xEC\xE5\xF0\xE0\r\n");
  EXPECT_EQ(TIniFile(cp).ReadString("camera", "title", ""), "Камера");
  fs::remove(cp);
}

TEST(AppPaths, FilesLieInTheChosenFolder) {
  const TAppPaths p("/srv/pvs");
  EXPECT_EQ(p.Folder(), "/srv/pvs/");
  EXPECT_EQ(p.SettingsFile(), "/srv/pvs/pellmar_video_server.xml");
  EXPECT_EQ(p.IniFile(), "/srv/pvs/pellmar_video_server.ini");
  EXPECT_EQ(p.TempFolder(), "/srv/pvs/Temp/");
  EXPECT_EQ(p.DefaultArchiveFolder(), "/srv/pvs/VideoData");
  EXPECT_EQ(TAppPaths("/srv/pvs/").Folder(), "/srv/pvs/");
  EXPECT_EQ(TAppPaths("rel/dir").Folder(), (fs::current_path() / "rel/dir").string() + "/");

  const std::string exeFolder = TAppPaths::ExecutableFolder();
  // Needs a file named settings_tests beside the running program, so renaming the test binary
  // makes this fail.
  EXPECT_TRUE(fs::exists(exeFolder + "settings_tests")) << exeFolder;
  EXPECT_EQ(TAppPaths().Folder(), exeFolder);
  EXPECT_EQ(TAppPaths::FolderOf("/a/b/prog"), "/a/b/");
  EXPECT_EQ(TAppPaths::FolderOf("prog"), "./");

  // Must come before the first SetAppFolder in this process; the empty folder set at the end
  // brings the executable's folder back for later tests.
  EXPECT_EQ(AppPaths().Folder(), exeFolder) << "before SetAppFolder";
  SetAppFolder("/srv/other");
  EXPECT_EQ(AppPaths().SettingsFile(), "/srv/other/pellmar_video_server.xml");
  SetAppFolder("");
  EXPECT_EQ(AppPaths().Folder(), exeFolder);
}

TEST(AppPaths, ArchiveBaseFolder) {
  const TAppPaths p("/srv/pvs");
  // Blanks around the setting are cut and a closing slash is ensured, so "/" stays as it is; a
  // blank setting selects VideoData in the application folder.
  const struct {
    const char* setting;
    const char* folder;
  } cases[] = {
      {"", "/srv/pvs/VideoData/"},
      {"   ", "/srv/pvs/VideoData/"},
      {" /data/video/ ", "/data/video/"},
      {"/data/video", "/data/video/"},
      {"/", "/"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(ArchiveBaseFolderFor(tc.setting, p), tc.folder) << tc.setting;
  SetArchiveBaseFolder("/x/");
  EXPECT_EQ(ArchiveBaseFolder(), "/x/");
  EXPECT_EQ(SnapshotCounter.load(), 1);
}

}  // namespace
