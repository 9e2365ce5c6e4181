// The stream URL a login builds and the one redaction every log and error text goes
// through: whatever the URL builder writes, the redaction takes out again.
#include "camera/stream_address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StreamAddress, HostsThatMayGoIntoAUrl) {
  const struct {
    std::string address;
    bool valid;
  } cases[] = {
      {"127.0.0.1", true},
      {"cam-3.local", true},
      {"::1", true},
      {"fe80::1", true},
      {std::string(253, 'a'), true},
      {std::string(254, 'a'), false},
      {"", false},
      {"cam@127.0.0.1", false},
      {"127.0.0.1/other", false},
      {"127.0.0.1 -x", false},
      {"a?b", false},
      {"[::1]", false},
      {"127.0.0.1\n", false},
      {"камера", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidCameraHost(c.address), c.valid) << c.address;
}

TEST(StreamAddress, UrlCarriesEncodedCredentialsAndRedactionTakesThemOut) {
  const std::string path = "/Streaming/Channels/101";
  const struct {
    const char* address;
    const char* user;
    const char* password;
    const char* url;
  } cases[] = {
      {"127.0.0.1", "admin", "12345", "rtsp://admin:12345@127.0.0.1:554/Streaming/Channels/101"},
      {"::1", "u", "p", "rtsp://u:p@[::1]:554/Streaming/Channels/101"},
      {"cam.local", "", "", "rtsp://cam.local:554/Streaming/Channels/101"},
      {"127.0.0.2", "", "pw", "rtsp://:pw@127.0.0.2:554/Streaming/Channels/101"},
      {"127.0.0.3", "a b", "p@ss:/?#'\"%",
       "rtsp://a%20b:p%40ss%3A%2F%3F%23%27%22%25@127.0.0.3:554/Streaming/Channels/101"},
      {"127.0.0.4", "админ", "-._~",
       "rtsp://%D0%B0%D0%B4%D0%BC%D0%B8%D0%BD:-._~@127.0.0.4:554/Streaming/Channels/101"},
  };
  for (const auto& c : cases) {
    const std::string url = StreamUrl(c.address, c.user, c.password, 554, path);
    EXPECT_EQ(url, c.url);
    EXPECT_EQ(RedactUrlCredentials("open " + url + " failed"),
              "open " + StreamUrl(c.address, "", "", 554, path) + " failed")
        << url;
    EXPECT_EQ(StreamUrlHost(url), c.address) << url;
  }
  EXPECT_EQ(StreamUrl("127.0.0.1", "u", "p", 8554, "/live"), "rtsp://u:p@127.0.0.1:8554/live");
}

TEST(StreamAddress, CredentialsAreCutFromEveryUrlInAnyText) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"open rtsp://admin:12345@127.0.0.1:554/Streaming/Channels/101 failed",
       "open rtsp://127.0.0.1:554/Streaming/Channels/101 failed"},
      {"rtsp://u:p%40ss@h/x and rtsp://v:w@k/y", "rtsp://h/x and rtsp://k/y"},
      {"'rtsp://a:b@[::1]:554'", "'rtsp://[::1]:554'"},
      {"tcp://127.0.0.1:554?timeout=5", "tcp://127.0.0.1:554?timeout=5"},
      {"no url here @ all", "no url here @ all"},
      {"rtsp://user:pa@ss@host", "rtsp://host"},
      // A password typed into a text as it is: none of its characters ends the cut early.
      {"rtsp://u:pa?ss@h/x", "rtsp://h/x"},
      {"rtsp://u:pa#ss@h", "rtsp://h"},
      {"url 'rtsp://u:p'w\"@h/x'", "url 'rtsp://h/x'"},
      // A URL ends at white space; an '@' after it belongs to the text.
      {"rtsp://h:554\tmail user@example", "rtsp://h:554\tmail user@example"},
      {"first rtsp://u:p@h\nthen http://a:b@c:80/", "first rtsp://h\nthen http://c:80/"},
      {"rtsp://h/path@x", "rtsp://h/path@x"},
      {"rtsp://@h", "rtsp://h"},
      {"rtsp:///x@y", "rtsp:///x@y"},
      {"rtsp://", "rtsp://"},
      {"a@b://", "a@b://"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactUrlCredentials(c.in), c.out) << c.in;
}

TEST(StreamAddress, HostOfAStreamUrl) {
  const struct {
    const char* url;
    const char* host;
  } cases[] = {{"rtsp://admin:pa%40ss@127.0.0.7:554/Streaming/Channels/101", "127.0.0.7"},
               {"rtsp://127.0.0.8/x", "127.0.0.8"},
               {"rtsp://u:p@[::1]:8554/x", "::1"},
               {"rtsp://u:p@cam.local", "cam.local"}};
  for (const auto& c : cases) EXPECT_EQ(StreamUrlHost(c.url), c.host) << c.url;
}

}  // namespace
