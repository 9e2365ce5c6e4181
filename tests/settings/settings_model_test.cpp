/*
 * Checks the settings object that keeps a list of camera records beside a block of general fields,
 * and what becomes of a record on its way in and out. The tests build records with Camera, hand
 * them to AddCamera and read them back by index or by name. Adding a record keeps its connection
 * handles, while Assign resets them and trims the camera texts. Each test makes its own objects,
 * so the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "settings/pellmar_settings.h"

namespace {

// Only the name is set here; the handles keep their initial -1, which the thread test relies on
// when it assigns a fresh record over a used one.
THikVisionCAMSettings Camera(const std::string& name) {
  THikVisionCAMSettings cam;
  cam.name = name;
  return cam;
}

TEST(PellmarSettings, NewObjectHasNoCamerasAndGeneralDefaults) {
  TPellmarSettings s;
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.Limit(), 100);
  EXPECT_FALSE(s.General.service_enabled);
  EXPECT_EQ(s.General.http_port, 48080);
  EXPECT_EQ(s.General.http_username, "");
  EXPECT_EQ(s.General.http_password, "");
  EXPECT_EQ(s.General.base_folder, "");
  EXPECT_EQ(s.General.MaxDVRCamSize, 5120u);
  EXPECT_EQ(s.General.MaxVideoFileSize, 720u);
}

TEST(PellmarSettings, SetCAMDefaultsResetsEveryField) {
  THikVisionCAMSettings cam;
  // The values written first differ from the expected defaults, so a field that the reset passed
  // over would still show its old value below.
  cam.name = "x";
  cam.description = "d";
  cam.ip_address = "127.0.0.9";
  cam.password = "p";
  cam.enabled = false;
  cam.icmp_timeout = 1;
  cam.ICMPTryCountLimit = 9;
  cam.shapshot_width = 1;
  cam.save_data = true;
  cam.conditions = "True";
  cam.saving_time = 1;
  cam.MaxContinuousSavingTime = 1;
  cam.UserID = 4;
  cam.RealPlayHandle = CAM_CONNECTING;
  cam.PlayWindow = 7;
  cam.RecordStateTagName = "R";
  // The address is just a non-null marker and is not dereferenced here; the reset has to replace
  // it with null.
  cam.CheckThread = reinterpret_cast<TCamCheckThread*>(&cam);
  SetCAMDefaults(cam);
  EXPECT_EQ(cam.name, "HikVision");
  EXPECT_EQ(cam.description, "");
  EXPECT_EQ(cam.ip_address, "127.0.0.1");
  EXPECT_EQ(cam.password, "");
  EXPECT_TRUE(cam.enabled);
  EXPECT_TRUE(cam.icmp_enabled);
  EXPECT_EQ(cam.icmp_timeout, 500);
  EXPECT_EQ(cam.ICMPTryCountLimit, 3);
  EXPECT_TRUE(cam.http_enabled);
  EXPECT_EQ(cam.shapshot_width, 640);
  EXPECT_EQ(cam.shapshot_height, 480);
  EXPECT_FALSE(cam.save_data);
  EXPECT_EQ(cam.conditions, "False");
  EXPECT_EQ(cam.saving_time, 120);
  EXPECT_EQ(cam.MaxContinuousSavingTime, 120);
  EXPECT_EQ(cam.UserID, CAM_NOT_CONNECTED);
  EXPECT_EQ(cam.RealPlayHandle, CAM_NOT_CONNECTED);
  EXPECT_EQ(cam.PlayWindow, 0u);
  EXPECT_EQ(cam.RecordStateTagName, "");
  EXPECT_EQ(cam.CheckThread, nullptr);
}

TEST(PellmarSettings, FindByNameFoldsOnlyLatinLetters) {
  TPellmarSettings s;
  // Cam1 is stored at 0 and again at 2, and a lookup must give the first. So CAM1 yields 0, door 2
  // yields 3, and КАМЕРА yields -1 because Cyrillic case is not folded.
  for (const char* n : {"Cam1", "Камера", "Cam1", "Door 2"}) s.AddCamera(Camera(n));
  const struct {
    const char* asked;
    int32_t index;
  } cases[] = {
      {"Cam1", 0},    {"CAM1", 0},   {"cam1", 0}, {"Камера", 1}, {"КАМЕРА", -1},
      {"камера", -1}, {"door 2", 3}, {"Cam", -1}, {"Cam1 ", -1}, {"", -1},
  };
  for (const auto& tc : cases) {
    // 99 is neither a stored index nor -1, so a miss passes only if the call itself writes -1.
    int32_t index = 99;
    const THikVisionCAMSettings* found = s.FindByName(tc.asked, index);
    EXPECT_EQ(index, tc.index) << tc.asked;
    EXPECT_EQ(found, tc.index < 0 ? nullptr : s.GetItem(tc.index)) << tc.asked;
  }
}

TEST(PellmarSettings, AddCameraCopiesRunTimeHandlesButNotTheThread) {
  TPellmarSettings s;
  THikVisionCAMSettings src = Camera("A");
  src.UserID = 3;
  src.RealPlayHandle = 8;
  src.PlayWindow = 42;
  src.CheckThread = reinterpret_cast<TCamCheckThread*>(&src);
  s.AddCamera(src);
  ASSERT_EQ(s.Count(), 1);
  const THikVisionCAMSettings* stored = s.GetItem(0);
  EXPECT_NE(stored, &src);
  EXPECT_EQ(stored->name, "A");
  EXPECT_EQ(stored->UserID, 3);
  EXPECT_EQ(stored->RealPlayHandle, 8);
  EXPECT_EQ(stored->PlayWindow, 42u);
  EXPECT_EQ(stored->CheckThread, nullptr);
  src.name = "changed";
  EXPECT_EQ(stored->name, "A") << "the caller keeps its own record";
}

TEST(PellmarSettings, AssignGoesThroughTheFileForm) {
  TPellmarSettings src;
  src.General.http_username = "  op  ";
  src.General.service_enabled = true;
  src.General.MaxVideoFileSize = 2000;
  THikVisionCAMSettings cam = Camera("Cam1");
  cam.description = "  leading blanks";
  // The markup characters, both quotes and the line break must come back unchanged, whereas the
  // blanks around the other two texts are lost.
  cam.conditions = "a<b\r\n\"c'";
  cam.CheckConnectionTagName = " TAG ";
  cam.UserID = 5;
  cam.RealPlayHandle = 6;
  cam.PlayWindow = 9;
  src.AddCamera(cam);
  src.AddCamera(Camera("Cam2"));

  TPellmarSettings dst;
  // This camera must be gone after Assign: the count is 2, not 3, because the list is replaced
  // rather than extended.
  dst.AddCamera(Camera("old"));
  dst.Assign(src);
  ASSERT_EQ(dst.Count(), 2);
  const THikVisionCAMSettings* c = dst.GetItem(0);
  EXPECT_EQ(c->name, "Cam1");
  EXPECT_EQ(c->description, "leading blanks");
  EXPECT_EQ(c->conditions, "a<b\r\n\"c'");
  EXPECT_EQ(c->CheckConnectionTagName, "TAG");
  EXPECT_EQ(c->UserID, -1);
  EXPECT_EQ(c->RealPlayHandle, -1);
  EXPECT_EQ(c->PlayWindow, 0u);
  EXPECT_EQ(dst.GetItem(1)->name, "Cam2");
  // General fields are copied directly, untrimmed.
  EXPECT_EQ(dst.General.http_username, "  op  ");
  EXPECT_TRUE(dst.General.service_enabled);
  EXPECT_EQ(dst.General.MaxVideoFileSize, 2000u);

  src.Assign(src);  // onto itself: the same file round, General kept exactly
  // Source and target are one object here, so emptying the list before the source has been read
  // would lose both cameras.
  ASSERT_EQ(src.Count(), 2);
  EXPECT_EQ(src.GetItem(0)->description, "leading blanks");
  EXPECT_EQ(src.GetItem(0)->UserID, -1);
  EXPECT_EQ(src.General.http_username, "  op  ");
}

TEST(PellmarSettings, RecordsCopyWhileHandlesChangeOnOtherThreads) {
  THikVisionCAMSettings cam = Camera("A");
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      cam.UserID = i;
      cam.RealPlayHandle = -i;
    }
  });
  // The reader may see the initial -1 or any value from 0 to 1999. Reading during the writes needs
  // handle fields of a type that allows concurrent access.
  for (int i = 0; i < 2000; ++i) {
    const int32_t uid = cam.UserID;
    EXPECT_GE(uid, -1);
  }
  writer.join();
  THikVisionCAMSettings copy = cam;
  EXPECT_EQ(copy.UserID, 1999);
  EXPECT_EQ(copy.RealPlayHandle, -1999);
  copy = Camera("B");
  EXPECT_EQ(copy.UserID, -1);
  EXPECT_EQ(copy.name, "B");
}

}  // namespace
