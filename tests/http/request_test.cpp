/*
 * Drives the request parsing helpers and TRequestReader with literal input, without a socket. The
 * helper tests run tables whose rows give the input, the expected verdict and, where there are
 * outputs, their expected values. In the reader test Feed offers bytes and returns how many it
 * took, Next hands out finished requests, and what Feed left has to be offered again once Next has
 * made room.
 */
#include <gtest/gtest.h>

#include "http/http_request_reader.h"
#include "http/request_parsing.h"

namespace {

TEST(BasicAuthorization, DecodesWellFormedHeadersOnly) {
  struct TCase {
    const char* header;
    bool ok;
    const char* user;
    const char* password;
  };
  const TCase cases[] = {
      {"Basic b3BlcmF0b3I6czNjcmV0", true, "operator", "s3cret"},
      {"basic b3BlcmF0b3I6czNjcmV0", true, "operator", "s3cret"},
      {"  BASIC   b3BlcmF0b3I6czNjcmV0  ", true, "operator", "s3cret"},
      {"Basic dTpwOnE=", true, "u", "p:q"},  // the password may hold ':'
      {"Basic OnNlY3JldA==", true, "", "secret"},
      {"Basic dTo", true, "u", ""},  // padding left out
      {"Basic 0YLQtdGB0YI60L/QsNGA0L7Qu9GM", true, "тест", "пароль"},
      {"Basic dXNlcg==", false, "", ""},  // no ':'
      {"Basic !!!!", false, "", ""},
      {"Basic b3Blc=mF0", false, "", ""},  // data after padding
      {"Basic a", false, "", ""},          // one leftover character
      {"Basic", false, "", ""},
      {"Basicb3BlcmF0b3I6czNjcmV0", false, "", ""},
      {"Digest username=\"operator\"", false, "", ""},
      {"", false, "", ""},
  };
  for (const TCase& c : cases) {
    // Starting from a non-empty value shows that a refused header clears both outputs instead of
    // leaving what the caller had.
    std::string user = "stale", password = "stale";
    EXPECT_EQ(DecodeBasicAuthorization(c.header, user, password), c.ok) << c.header;
    EXPECT_EQ(user, c.user) << c.header;
    EXPECT_EQ(password, c.password) << c.header;
  }
}

TEST(ConstantTimeEquals, EqualOnlyForTheSameBytes) {
  struct TCase {
    // These are std::string so that a row can hold a zero byte; a comparison that stopped there
    // would find the two three-byte values below equal.
    std::string a, b;
    bool equal;
  };
  const TCase cases[] = {
      {"s3cret", "s3cret", true},
      {"", "", true},
      {"s3cret", "S3cret", false},
      {"s3cret", "s3cre", false},
      {"s3cre", "s3cret", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0", 2), "a", false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

// The cases drop one optional leading slash and split at the next: /Cam1/a/b gives Cam1 and a/b,
// while /// gives an empty camera and the resource /. With no slash left to split at, as in /Cam1,
// the path is refused and both outputs end up empty.
TEST(SnapshotPath, SplitsCameraAndResource) {
  struct TCase {
    const char* path;
    bool ok;
    const char* camera;
    const char* resource;
  };
  const TCase cases[] = {
      {"/Cam1/snapshot.jpg", true, "Cam1", "snapshot.jpg"},
      {"Cam1/snapshot.jpg", true, "Cam1", "snapshot.jpg"},
      {"/Cam1/", true, "Cam1", ""},
      {"/Cam1/a/b", true, "Cam1", "a/b"},
      {"//snapshot.jpg", true, "", "snapshot.jpg"},
      {"///", true, "", "/"},
      {"/Cam1", false, "", ""},
      {"/", false, "", ""},
      {"", false, "", ""},
      {"Cam1", false, "", ""},
  };
  for (const TCase& c : cases) {
    std::string camera = "stale", resource = "stale";
    EXPECT_EQ(SplitSnapshotPath(c.path, camera, resource), c.ok) << c.path;
    EXPECT_EQ(camera, c.camera) << c.path;
    EXPECT_EQ(resource, c.resource) << c.path;
  }
}

// Pipelined requests are taken only up to the queue's bound; the rest is handed back to wait
// in the socket, and a broken request is answered only after every whole one before it.
TEST(RequestReader, FeedTakesNoMoreThanTheQueueHolds) {
  const THttpLimits limits;
  auto request = [](int i) {
    return "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  };
  std::string all;
  size_t eighthEnd = 0;
  for (int i = 0; i < 20; ++i) {
    all += request(i);
    // Offset just past the last request that fits in the queue, where Feed has to stop.
    if (i + 1 == static_cast<int>(limits.MaxQueuedRequests)) eighthEnd = all.size();
  }
  TRequestReader reader(limits);
  EXPECT_EQ(reader.Feed(all.data(), all.size()), eighthEnd);
  EXPECT_TRUE(reader.Full());
  EXPECT_EQ(reader.Feed(all.data() + eighthEnd, all.size() - eighthEnd), 0u);
  size_t at = eighthEnd;
  for (int i = 0; i < 20; ++i) {
    THttpRequest r;
    ASSERT_EQ(reader.Next(r), TRequestReader::TState::Ready) << i;
    EXPECT_EQ(r.Path, "/r" + std::to_string(i));
    // Next has just freed a place, so Feed can take more; the offset moves only by what was taken,
    // so no request is lost or repeated.
    if (at < all.size()) at += reader.Feed(all.data() + at, all.size() - at);
  }
  THttpRequest none;
  EXPECT_EQ(reader.Next(none), TRequestReader::TState::NeedMore);

  const std::string broken = request(0) + request(1) + "GET /r2\r\n" + request(3);
  TRequestReader failing(limits);
  // All bytes count as taken although the third request has no HTTP version; the error surfaces
  // only at the third Next.
  EXPECT_EQ(failing.Feed(broken.data(), broken.size()), broken.size());
  for (int i = 0; i < 2; ++i) {
    THttpRequest r;
    EXPECT_EQ(failing.Next(r), TRequestReader::TState::Ready) << i;
  }
  EXPECT_EQ(failing.Next(none), TRequestReader::TState::Failed);
  EXPECT_EQ(failing.ErrorStatus(), 400);
}

}  // namespace
