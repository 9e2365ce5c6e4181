// The browser interface's answers without a socket: who may in, which routes exist, what
// a recording request gets (only files of the camera's own listing, in the asked range),
// the pages' escaping and the archive listing's order and pages.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "support/fragmented_mp4.h"
#include "web/web_archive.h"
#include "web/web_service.h"
#include "web/web_text.h"

namespace {

namespace fs = std::filesystem;

const std::string kAuth = "Basic b3BlcmF0b3I6czNjcmV0";  // operator:s3cret

class TWebServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pvs_web_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Root = pattern;
    for (const char* name : {"Cam1", "Cam2", "Off"}) {
      THikVisionCAMSettings cam;
      cam.name = name;
      cam.description = std::string("<b>") + name + "</b>";
      cam.enabled = std::string(name) != "Off";
      Settings.AddCamera(cam);
      fs::create_directories(Root + "/" + name);
    }
    Settings.General.http_username = "operator";
    Settings.General.http_password = "s3cret";
    TWebSources sources;
    sources.CameraState = [](const THikVisionCAMSettings& c) {
      TWebCameraState s;
      if (c.name == "Cam1") s = {"online", "recording", 2};
      return s;
    };
    sources.LivePicture = [](const THikVisionCAMSettings& c) {
      return c.name == "Cam1" ? std::make_shared<const std::string>("\xff\xd8jpeg") : nullptr;
    };
    sources.ArchiveFolder = [this](const THikVisionCAMSettings& c) {
      return Root + "/" + c.name + "/";
    };
    sources.SnapshotsServed = [] { return uint64_t{7}; };
    sources.Events = [this](const pvs::journal::TEventQuery& q) {
      Asked.push_back(q);
      std::vector<pvs::journal::TEventRow> rows;
      for (int64_t id = 9; id > 9 - q.Limit && id > 0; --id)
        rows.push_back({id, 1766068320000 + id, "Cam1", "alarm-began", "(T > 5); T = \"7\""});
      return rows;
    };
    Service = std::make_unique<TWebService>(&Settings, sources);
  }
  void TearDown() override { fs::remove_all(Root); }

  void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(Root + "/" + path, std::ios::binary) << bytes;
  }

  THttpResponse Get(const std::string& target, const std::string& auth = kAuth,
                    const std::string& method = "GET", const std::string& range = "") {
    THttpRequest request;
    request.Method = method;
    request.Target = target;
    request.Version = "HTTP/1.1";
    request.Peer = "127.0.0.5";
    if (!auth.empty()) request.Headers.emplace_back("Authorization", auth);
    if (!range.empty()) request.Headers.emplace_back("Range", range);
    THttpResponse response;
    Service->Handle(request, response);
    return response;
  }

  static std::string HeaderOf(const THttpResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.Headers)
      if (k == name) return v;
    return {};
  }

  // The bytes a file body of the response would send.
  static std::string FileBytes(const THttpResponse& r) {
    std::string out(r.File->Length, '\0');
    EXPECT_EQ(::pread(r.File->Fd, out.data(), out.size(), static_cast<off_t>(r.File->Offset)),
              static_cast<ssize_t>(out.size()));
    return out;
  }

  std::string Root;
  TPellmarSettings Settings;
  std::vector<pvs::journal::TEventQuery> Asked;  // what the journal was asked
  std::unique_ptr<TWebService> Service;
};

TEST_F(TWebServiceTest, RoutesAndWhoMayIn) {
  Write("Cam1/(000)_01-02-2026-10-00-00.mp4", "0123456789");
  const struct {
    const char* Method;
    const char* Target;
    std::string Auth;
    int Status;
  } cases[] = {
      {"GET", "/", "", 401},
      {"GET", "/api/cameras", "Basic b3BlcmF0b3I6d3Jvbmc=", 401},  // wrong password
      {"GET", "/metrics", "Digest x", 401},
      {"GET", "/", kAuth, 200},
      {"HEAD", "/", kAuth, 200},
      {"GET", "/api/cameras", kAuth, 200},
      {"GET", "/api/cameras/Cam1/recordings?page=0", kAuth, 200},
      {"GET", "/api/cameras/cam1/recordings", kAuth, 200},  // names fold A-Z, as elsewhere
      {"GET", "/camera/Cam1", kAuth, 200},
      {"GET", "/events?camera=Cam1&day=2026-12-18", kAuth, 200},
      {"GET", "/events/Cam1", kAuth, 404},
      {"GET", "/live/Cam1", kAuth, 200},
      {"GET", "/live/Cam2", kAuth, 503},
      {"GET", "/metrics", kAuth, 200},
      {"GET", "/recordings/Cam1/(000)_01-02-2026-10-00-00.mp4", kAuth, 200},
      {"POST", "/api/cameras", kAuth, 405},
      {"DELETE", "/recordings/Cam1/(000)_01-02-2026-10-00-00.mp4", kAuth, 405},
      {"GET", "/camera/Off", kAuth, 404},
      {"GET", "/camera/Nope", kAuth, 404},
      {"GET", "/camera/Cam1/more", kAuth, 404},
      {"GET", "/api", kAuth, 404},
      {"GET", "/api/cameras/Cam1", kAuth, 404},
      {"GET", "/Cam1/snapshot.jpg", kAuth, 404},
      {"GET", "/api/nothing", kAuth, 404},
      {"GET", "/api/cameras/Nope/recordings", kAuth, 404},
      {"GET", "/api/events", "", 401},
  };
  for (const auto& c : cases) {
    const THttpResponse r = Get(c.Target, c.Auth, c.Method);
    EXPECT_EQ(r.Status, c.Status) << c.Method << " " << c.Target;
    if (c.Status == 401) {
      EXPECT_EQ(HeaderOf(r, "WWW-Authenticate").rfind("Basic realm=\"", 0), 0u) << c.Target;
    }
    if (c.Status == 405) {
      EXPECT_EQ(HeaderOf(r, "Allow"), "GET, HEAD");
    }
    // Scripts read the API's refusals as JSON.
    if (std::string(c.Target).rfind("/api", 0) == 0 && c.Status != 200) {
      EXPECT_EQ(r.ContentType, "application/json") << c.Target;
      EXPECT_NE(r.Body.find(",\"status\":" + std::to_string(c.Status) + "}"), std::string::npos)
          << c.Target;
    }
  }
  // Without configured credentials the interface is open, as the snapshot service is.
  Settings.General.http_username.clear();
  Settings.General.http_password.clear();
  EXPECT_EQ(Get("/api/cameras", "").Status, 200);
}

// Guessed passwords leave a trace: one line a minute per address, with their number; no
// credentials, no line; what is counted when the service stops goes out then.
TEST_F(TWebServiceTest, WrongPasswordsAreCountedPerMinute) {
  std::vector<std::string> lines;
  int64_t now = 1000;
  Service->SetStatusLine([&](const std::string& l) { lines.push_back(l); });
  Service->SetMonotonicClock([&] { return now; });
  const std::string wrong = "Basic b3BlcmF0b3I6d3Jvbmc=";
  for (int i = 0; i < 500; ++i) EXPECT_EQ(Get("/", wrong).Status, 401);
  EXPECT_EQ(Get("/", "").Status, 401);  // no credentials: not a wrong password
  now += 59999;
  EXPECT_EQ(Get("/", kAuth).Status, 200);
  EXPECT_TRUE(lines.empty());
  now += 1;
  EXPECT_EQ(Get("/", wrong).Status, 401);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Веб-интерфейс: неверных паролей с адреса 127.0.0.5 за минуту: 500."}));
  lines.clear();
  Service->Stop();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Веб-интерфейс: неверных паролей с адреса 127.0.0.5 за минуту: 1."}));
}

// The journal through the API: filters reach it as asked, times carry their offset, errors
// are JSON with the status, and a full page names where the next one starts.
TEST_F(TWebServiceTest, EventsApi) {
  const struct {
    const char* Target;
    int Status;
    int Limit = 0;
    const char* Camera = "";
    const char* Kind = "";
    int64_t From = 0, To = 0, Before = 0;
  } cases[] = {
      {"/api/events", 200, 100, "", "", INT64_MIN, INT64_MAX, INT64_MAX},
      {"/api/events?camera=Cam%201&kind=stream-lost&limit=3&before=40", 200, 3, "Cam 1",
       "stream-lost", INT64_MIN, INT64_MAX, 40},
      {"/api/events?from=2026-12-18T14:32:00%2B03:00&to=2026-12-18T11:33:00Z", 200, 100, "", "",
       1797593520000, 1797593580000, INT64_MAX},
      {"/api/events?kind=alarm", 400},
      {"/api/events?from=2026-12-18T14:32:00", 400},  // no offset: no moment
      {"/api/events?limit=0", 400},
      {"/api/events?limit=1001", 400},
      {"/api/events?before=x", 400},
  };
  for (const auto& c : cases) {
    Asked.clear();
    const THttpResponse r = Get(c.Target);
    EXPECT_EQ(r.Status, c.Status) << c.Target;
    EXPECT_EQ(r.ContentType, "application/json") << c.Target;
    if (c.Status != 200) {
      EXPECT_TRUE(Asked.empty()) << c.Target;
      EXPECT_NE(r.Body.find("\"status\":400}"), std::string::npos) << r.Body;
      continue;
    }
    ASSERT_EQ(Asked.size(), 1u) << c.Target;
    EXPECT_EQ(Asked[0].Camera, c.Camera) << c.Target;
    EXPECT_EQ(Asked[0].Kind, c.Kind) << c.Target;
    EXPECT_EQ(Asked[0].FromMs, c.From) << c.Target;
    EXPECT_EQ(Asked[0].ToMs, c.To) << c.Target;
    EXPECT_EQ(Asked[0].BeforeId, c.Before) << c.Target;
    EXPECT_EQ(Asked[0].Limit, c.Limit) << c.Target;
  }
  // Three asked, three given: there may be more, before the last one.
  const THttpResponse page = Get("/api/events?limit=3");
  EXPECT_NE(page.Body.find("\"next\":7}"), std::string::npos) << page.Body;
  EXPECT_NE(page.Body.find("\"detail\":\"(T \\u003e 5); T = \\\"7\\\"\""), std::string::npos)
      << page.Body;
  // Fewer than asked: the end.
  EXPECT_NE(Get("/api/events?limit=20").Body.find("\"next\":null}"), std::string::npos);
}

TEST_F(TWebServiceTest, RecordingsOnlyFromTheCamerasOwnListing) {
  const std::string good = "(000)_01-02-2026-10-00-00.mp4";
  Write("Cam1/" + good, "0123456789");
  Write("Cam2/(000)_02-02-2026-10-00-00.mp4", "other camera");
  Write("secret.mp4", "outside the archive folders");
  fs::create_symlink(Root + "/secret.mp4", Root + "/Cam1/(000)_03-02-2026-10-00-00.mp4");
  fs::create_directories(Root + "/Cam1/(000)_04-02-2026-10-00-00.mp4");
  for (const char* target : {
           "/recordings/Cam1/(000)_02-02-2026-10-00-00.mp4",  // Cam2's
           "/recordings/Cam1/(000)_03-02-2026-10-00-00.mp4",  // a link out
           "/recordings/Cam1/(000)_04-02-2026-10-00-00.mp4",  // a folder
           "/recordings/Cam1/..%2Fsecret.mp4",
           "/recordings/Cam1/%2e%2e%2fsecret.mp4",
           "/recordings/Cam1/%2F" "tmp%2Fsecret.mp4",
           "/recordings/Cam1/../secret.mp4",
           "/recordings/Cam1/.",
           "/recordings/Cam2%2F..%2FCam1/(000)_01-02-2026-10-00-00.mp4",
           "/recordings/Off/x.mp4",
       }) {
    const THttpResponse r = Get(target);
    EXPECT_EQ(r.Status, 404) << target;
    EXPECT_FALSE(r.File) << target;
  }

  const struct {
    const char* Range;
    int Status;
    const char* Bytes;
    const char* ContentRange;
  } ranges[] = {
      {"", 200, "0123456789", ""},
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, nullptr, "bytes */10"},
  };
  for (const auto& c : ranges) {
    const THttpResponse r = Get("/recordings/Cam1/%28000%29_01-02-2026-10-00-00.mp4", kAuth,
                                "GET", c.Range);
    EXPECT_EQ(r.Status, c.Status) << c.Range;
    EXPECT_EQ(HeaderOf(r, "Accept-Ranges"), "bytes");
    EXPECT_EQ(HeaderOf(r, "Content-Range"), c.ContentRange) << c.Range;
    if (c.Bytes) {
      ASSERT_TRUE(r.File) << c.Range;
      EXPECT_EQ(FileBytes(r), c.Bytes) << c.Range;
      EXPECT_EQ(r.ContentType, "video/mp4");
    } else {
      EXPECT_FALSE(r.File);
    }
  }
}

// The server does not run a camera whose name is not one folder name, so the interface
// neither lists it nor serves a folder for it, whatever folder the source would give.
TEST_F(TWebServiceTest, ACameraTheServerRefusesIsNotServed) {
  THikVisionCAMSettings cam;
  cam.name = "..";
  Settings.AddCamera(cam);
  for (const char* target :
       {"/camera/..", "/live/%2E%2E", "/api/cameras/../recordings", "/recordings/../x.mp4"})
    EXPECT_EQ(Get(target).Status, 404) << target;
  EXPECT_EQ(Get("/api/cameras").Body.find("\"..\""), std::string::npos);
  EXPECT_EQ(Get("/metrics").Body.find("camera=\"..\""), std::string::npos);
}

TEST_F(TWebServiceTest, ListingNewestFirstInPages) {
  // 120 recordings over three days, parts of one recording, and one file named otherwise.
  std::vector<std::string> written;
  for (int i = 0; i < 120; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "(%03d)_%02d-03-2026-%02d-%02d-00.mp4", i % 3, 10 + i / 40,
                  (i % 40) / 2, (i % 2) * 30);
    Write(std::string("Cam1/") + name, std::string(static_cast<size_t>(i + 1), 'x'));
  }
  Write("Cam1/(000)_10-03-2026-00-00-00_001.mp4", "continuation");
  Write("Cam1/notes.txt", "not a recording");
  auto files = [](const std::string& json) {
    std::vector<std::string> out;
    static const std::regex file("\"file\":\"([^\"]+)\"");
    for (std::sregex_iterator it(json.begin(), json.end(), file), end; it != end; ++it)
      out.push_back((*it)[1]);
    return out;
  };
  const THttpResponse first = Get("/api/cameras/Cam1/recordings");
  const std::vector<std::string> page0 = files(first.Body);
  ASSERT_EQ(page0.size(), TWebService::kPageSize);
  EXPECT_NE(first.Body.find("\"total\":121"), std::string::npos);
  EXPECT_NE(first.Body.find("\"pages\":3"), std::string::npos);
  EXPECT_EQ(page0.front(), "(002)_12-03-2026-19-30-00.mp4");
  // Each start names its moment with the UTC offset.
  static const std::regex start("\"start\":\"([^\"]+)\",\"start_unix\":(\\d+)");
  size_t starts = 0;
  for (std::sregex_iterator it(first.Body.begin(), first.Body.end(), start), end; it != end;
       ++it, ++starts) {
    int64_t ms = 0;
    EXPECT_TRUE(ParseIsoTime((*it)[1].str(), ms)) << (*it)[1];
    EXPECT_EQ(ms, std::stoll((*it)[2]) * 1000) << (*it)[1];
  }
  EXPECT_EQ(starts, page0.size());
  const std::vector<std::string> page2 = files(Get("/api/cameras/Cam1/recordings?page=2").Body);
  ASSERT_EQ(page2.size(), 21u);
  // The continuation of a part comes just before the part itself: it is the newer file.
  EXPECT_EQ(page2[page2.size() - 2], "(000)_10-03-2026-00-00-00_001.mp4");
  EXPECT_EQ(page2.back(), "(000)_10-03-2026-00-00-00.mp4");
  // A page beyond the end is the last one; a page that is no number is the first.
  EXPECT_EQ(files(Get("/api/cameras/Cam1/recordings?page=99").Body), page2);
  EXPECT_EQ(files(Get("/api/cameras/Cam1/recordings?page=-1").Body), page0);
  // Every listed name is served.
  EXPECT_EQ(Get("/recordings/Cam1/" + page2.back()).Status, 200);
}

TEST_F(TWebServiceTest, PagesEscapeNamesAndDescriptions) {
  const std::string wall = Get("/").Body;
  EXPECT_EQ(wall.find("<b>"), std::string::npos);
  EXPECT_NE(wall.find("&lt;b&gt;Cam1&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(wall.find("Off"), std::string::npos);
  // The events page offers the cameras that run, escaped as everywhere.
  const std::string events = Get("/events").Body;
  EXPECT_NE(events.find("<option value=\"Cam2\">Cam2</option>"), std::string::npos);
  EXPECT_EQ(events.find("Off"), std::string::npos);
  const std::string json = Get("/api/cameras").Body;
  EXPECT_NE(json.find("\"description\":\"\\u003cb\\u003eCam1\\u003c/b\\u003e\""),
            std::string::npos);
  EXPECT_NE(json.find("\"link\":\"online\",\"recording\":\"recording\",\"reconnects\":2"),
            std::string::npos);
  const std::string metrics = Get("/metrics").Body;
  EXPECT_NE(metrics.find("pvs_camera_link_up{camera=\"Cam1\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("pvs_camera_link_up{camera=\"Cam2\"} 0\n"), std::string::npos);
  EXPECT_NE(metrics.find("pvs_snapshots_served_total 7\n"), std::string::npos);
}

// Since when a lost camera is lost, from the journal's rows of this run: the loss that no
// restoration followed; a camera never linked in this run, since the start; nothing when the
// journal does not tell yet.
TEST(WebLostSince, FromTheJournalsRowsOfThisRun) {
  struct TRow {
    const char* Camera;
    const char* Kind;
    int64_t TimeMs;
  };
  const struct {
    const char* Name;
    std::vector<TRow> Rows;  // oldest first
    const char* Link;
    int64_t Since;
  } cases[] = {
      {"lost", {{"", "server-started", 1000}, {"Cam1", "link-lost", 5000}}, "offline", 5000},
      {"lost again",
       {{"", "server-started", 1000},
        {"Cam1", "link-lost", 3000},
        {"Cam1", "link-restored", 4000},
        {"Cam1", "link-lost", 5000}},
       "connecting",
       5000},
      {"restored, the loss not written yet",
       {{"", "server-started", 1000}, {"Cam1", "link-lost", 3000}, {"Cam1", "link-restored", 4000}},
       "offline",
       -1},
      {"never linked", {{"", "server-started", 1000}}, "offline", 1000},
      {"lost in the last run",
       {{"Cam1", "link-lost", 500}, {"", "server-stopped", 600}, {"", "server-started", 1000}},
       "offline",
       1000},
      {"another camera's loss",
       {{"", "server-started", 1000}, {"Cam2", "link-lost", 5000}},
       "offline",
       1000},
      {"stream lost",
       {{"", "server-started", 1000},
        {"Cam1", "link-restored", 2000},
        {"Cam1", "stream-lost", 7000}},
       "stream-lost",
       7000},
      {"stream back, its loss not written yet",
       {{"", "server-started", 1000},
        {"Cam1", "stream-lost", 3000},
        {"Cam1", "stream-restored", 4000}},
       "stream-lost",
       -1},
      {"stream lost in the last run",
       {{"Cam1", "stream-lost", 500}, {"", "server-started", 1000}},
       "stream-lost",
       -1},
      {"online", {{"", "server-started", 1000}, {"Cam1", "link-lost", 5000}}, "online", -1},
      {"no journal rows", {}, "offline", -1},
  };
  for (const auto& c : cases) {
    int queries = 0;
    TLostSince lost([&](const pvs::journal::TEventQuery& q) {
      ++queries;
      std::vector<pvs::journal::TEventRow> out;
      for (size_t i = c.Rows.size(); i-- > 0 && out.size() < static_cast<size_t>(q.Limit);) {
        const TRow& r = c.Rows[i];
        if ((q.Camera.empty() || q.Camera == r.Camera) && (q.Kind.empty() || q.Kind == r.Kind))
          out.push_back({static_cast<int64_t>(i + 1), r.TimeMs, r.Camera, r.Kind, ""});
      }
      return out;
    });
    EXPECT_EQ(lost.Since("Cam1", c.Link), c.Since) << c.Name;
    // A known answer is kept while the state stays; an unknown one is asked again.
    const int asked = queries;
    EXPECT_EQ(lost.Since("Cam1", c.Link), c.Since) << c.Name;
    EXPECT_EQ(queries > asked, c.Since < 0 && std::string(c.Link) != "online") << c.Name;
  }
}

// Request threads ask at once while the states change: every answer is one the journal
// gives for the state asked about.
TEST(WebLostSince, ManyRequestThreadsAtOnce) {
  TLostSince lost([](const pvs::journal::TEventQuery& q) {
    std::vector<pvs::journal::TEventRow> rows;
    if (q.Kind == "server-started") rows.push_back({1, 1000, "", q.Kind, ""});
    if (q.Kind == "link-lost" || q.Kind == "stream-lost")
      rows.push_back({q.Kind == "link-lost" ? 2 : 3, q.Kind == "link-lost" ? 2000 : 3000, q.Camera,
                      q.Kind, ""});
    return rows;
  });
  const std::map<std::string, int64_t> expected = {
      {"offline", 2000}, {"stream-lost", 3000}, {"online", -1}, {"connecting", 2000}};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto it = expected.begin();
        std::advance(it, (i + t) % 4);
        const std::string camera = "Cam" + std::to_string(i % 3);
        if (lost.Since(camera, it->first) != it->second) ++wrong;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(WebArchive, CodecFromTheSampleDescription) {
  const struct {
    std::string Head;
    const char* Codec;
  } cases[] = {
      {std::string("\0\0\0\x1c" "ftypisomiso2avc1mp41....stsd....avc1", 40), "h264"},
      // An H.265 file's type box may still list "avc1" among its brands.
      {std::string("\0\0\0\x1c" "ftypisomiso2avc1mp41....stsd....hvc1", 40), "h265"},
      {"....stsd....hev1", "h265"},
      {"....stsd....mp4v", ""},
  };
  for (const auto& c : cases) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fwrite(c.Head.data(), 1, c.Head.size(), f);
    fflush(f);
    EXPECT_EQ(RecordingCodec(fileno(f)), c.Codec) << c.Head;
    fclose(f);
  }
}

std::string FragmentedFile(bool perSample, uint32_t seconds = 10) {
  return pvs::test::FragmentedMp4(seconds, perSample);
}

TEST(WebArchive, DurationFromTheFirstAndLastFragments) {
  for (const bool perSample : {true, false}) {
    const std::string file = FragmentedFile(perSample);
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fwrite(file.data(), 1, file.size(), f);
    fflush(f);
    EXPECT_DOUBLE_EQ(RecordingDuration(fileno(f), file.size()), 10.0) << perSample;
    // A file cut anywhere (being written, or damaged) gives what its fragments show, or
    // nothing; it is never read beyond the size it is said to have.
    for (size_t cut = 0; cut < file.size(); cut += 7) {
      const double d = RecordingDuration(fileno(f), cut);
      EXPECT_TRUE(d == -1 || (d >= 1 && d <= 10)) << cut << ": " << d;
    }
    fclose(f);
  }
}

// A day as the timeline shows it: each file where it lies in the day (a continuation after
// its part, a file across midnight clipped but still named, with where the day begins in it),
// the file being written marked, the camera's and the server's rows of that day oldest first.
TEST_F(TWebServiceTest, TimelineOfADay) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const struct {
    const char* Name;
    uint32_t Seconds;
  } files[] = {
      {"(000)_16-12-2026-12-00-00.mp4", 10},   // two days before
      {"(000)_17-12-2026-20-00-00.mp4", 10},   // the day before, over before midnight
      {"(001)_17-12-2026-23-59-00.mp4", 120},  // across midnight
      {"(000)_18-12-2026-10-00-00.mp4", 10},
      {"(000)_18-12-2026-10-00-00_001.mp4", 5},  // its continuation
      {"(001)_18-12-2026-23-59-55.mp4", 10},     // into the next day
      {"(000)_19-12-2026-00-00-05.mp4", 3},      // the next day, being written
  };
  for (const auto& f : files) Write(std::string("Cam1/") + f.Name, FragmentedFile(true, f.Seconds));
  const THttpResponse r = Get("/api/cameras/Cam1/timeline?day=2026-12-18");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.ContentType, "application/json");
  const std::string url = "/recordings/Cam1/%28";
  EXPECT_EQ(
      r.Body.substr(0, r.Body.find(",\"events\":")),
      "{\"camera\":\"Cam1\",\"day\":\"2026-12-18\",\"from\":\"2026-12-18T00:00:00.000+01:00\","
      "\"to\":\"2026-12-19T00:00:00.000+01:00\",\"recordings\":["
      "{\"file\":\"(001)_17-12-2026-23-59-00.mp4\",\"url\":\"" +
          url +
          "001%29_17-12-2026-23-59-00.mp4\",\"start\":\"2026-12-18T00:00:00.000+01:00\","
          "\"end\":\"2026-12-18T00:01:00.000+01:00\",\"offset\":60.000,\"growing\":false},"
          "{\"file\":\"(000)_18-12-2026-10-00-00.mp4\",\"url\":\"" +
          url +
          "000%29_18-12-2026-10-00-00.mp4\",\"start\":\"2026-12-18T10:00:00.000+01:00\","
          "\"end\":\"2026-12-18T10:00:10.000+01:00\",\"offset\":0.000,\"growing\":false},"
          "{\"file\":\"(000)_18-12-2026-10-00-00_001.mp4\",\"url\":\"" +
          url +
          "000%29_18-12-2026-10-00-00_001.mp4\",\"start\":\"2026-12-18T10:00:10.000+01:00\","
          "\"end\":\"2026-12-18T10:00:15.000+01:00\",\"offset\":0.000,\"growing\":false},"
          "{\"file\":\"(001)_18-12-2026-23-59-55.mp4\",\"url\":\"" +
          url +
          "001%29_18-12-2026-23-59-55.mp4\",\"start\":\"2026-12-18T23:59:55.000+01:00\","
          "\"end\":\"2026-12-19T00:00:00.000+01:00\",\"offset\":0.000,\"growing\":false}]");
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_EQ(Asked[0].Camera, "Cam1");
  EXPECT_TRUE(Asked[0].WithServer);
  EXPECT_EQ(Asked[0].FromMs, 1797548400000);
  EXPECT_EQ(Asked[0].ToMs, 1797634800000);
  EXPECT_EQ(Asked[0].Limit, TWebService::kTimelineEvents);
  const size_t first = r.Body.find("\"time\":\"2025-12-18T15:32:00.001+01:00\"");
  const size_t last = r.Body.find("\"time\":\"2025-12-18T15:32:00.009+01:00\"");
  EXPECT_TRUE(first != std::string::npos && last != std::string::npos && first < last) << r.Body;

  // The next day: the camera records into its newest file; Cam2 writes nothing.
  EXPECT_NE(Get("/api/cameras/Cam1/timeline?day=2026-12-19").Body.find("\"growing\":true"),
            std::string::npos);
  Write("Cam2/(000)_19-12-2026-00-00-05.mp4", FragmentedFile(true, 3));
  EXPECT_NE(Get("/api/cameras/Cam2/timeline?day=2026-12-19").Body.find("\"growing\":false"),
            std::string::npos);
  // A day of a clock change lasts 23 hours.
  EXPECT_NE(Get("/api/cameras/Cam1/timeline?day=2026-03-29")
                .Body.find("\"from\":\"2026-03-29T00:00:00.000+01:00\",\"to\":\"2026-03-30T00:00:"
                           "00.000+02:00\""),
            std::string::npos);

  const struct {
    const char* Target;
    int Status;
  } errors[] = {
      {"/api/cameras/Cam1/timeline", 400},
      {"/api/cameras/Cam1/timeline?day=2026-02-29", 400},
      {"/api/cameras/Cam1/timeline?day=18.12.2026", 400},
      {"/api/cameras/Cam1/timeline?day=2026-12-18x", 400},
      {"/api/cameras/Nope/timeline?day=2026-12-18", 404},
      {"/api/cameras/Off/timeline?day=2026-12-18", 404},
  };
  for (const auto& e : errors) {
    const THttpResponse er = Get(e.Target);
    EXPECT_EQ(er.Status, e.Status) << e.Target;
    EXPECT_EQ(er.ContentType, "application/json") << e.Target;
    EXPECT_NE(er.Body.find(",\"status\":" + std::to_string(e.Status) + "}"), std::string::npos)
        << e.Target;
  }
  unsetenv("TZ");
  tzset();
}

}  // namespace
