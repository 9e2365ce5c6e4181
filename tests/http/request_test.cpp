#include <gtest/gtest.h>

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
    std::string user = "stale", password = "stale";
    EXPECT_EQ(DecodeBasicAuthorization(c.header, user, password), c.ok) << c.header;
    EXPECT_EQ(user, c.user) << c.header;
    EXPECT_EQ(password, c.password) << c.header;
  }
}

TEST(ConstantTimeEquals, EqualOnlyForTheSameBytes) {
  struct TCase {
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

}  // namespace
