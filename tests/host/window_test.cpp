/*
 * Runs the server's main window against fake camera and runtime layers and checks what the user
 * sees and which calls reach the fakes. A test usually writes a settings file, builds the window
 * with MakeWindow and starts the server with OnCreateDialog; the layout, status line, list and
 * button tests need only the built window. Cameras connect on their own threads, so tests wait for
 * live views before they use handles. Posted messages and lines from other threads are handled in
 * processEvents, which the tests call themselves before looking at the result.
 */
#include "host/pellmar_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <filesystem>
#include <chrono>
#include <set>
#include <thread>

#include "base/host_messages.h"
#include "external/camera_sdk/frame_sink_widget.h"
#include "host/cam_list_box.h"
#include "host/live_view_panel.h"
#include "host/status_grid.h"
#include "host_fakes.h"
#include "support/loopback_listener.h"


namespace {

// QApplication keeps references to these for as long as it lives, so they are globals and not
// locals of the set-up.
int gArgc = 1;
char gName[] = "host_window_test";
char* gArgv[] = {gName, nullptr};

class WindowTest : public TFakeLayersTest {
 protected:
  static void SetUpTestSuite() {
    // A process can have only one QApplication, so it is made once and shared by the tests. It is
    // not deleted here.
    if (!QApplication::instance()) new QApplication(gArgc, gArgv);
  }
  void SetUp() override {
    InstallFakeLayers("pvs-window-test");
  }
  void TearDown() override {
    // The window goes first: its server calls into the fake layers, which must still be there
    // while it shuts down.
    window_.reset();
    RemoveFakeLayers();
  }

  // Three cameras, the second disabled; no probes (ICMP off).
  void WriteThreeCameras() {
    // The file has to be saved before OnCreateDialog, which starts the server from it. Position 1
    // is the disabled camera, so Cam1 and Cam3 are the ones that play.
    TPellmarSettings s;
    for (int i = 0; i < 3; ++i) {
      auto c = TestCamera("Cam" + std::to_string(i + 1), "127.0.0." + std::to_string(61 + i));
      c.icmp_enabled = false;
      c.enabled = (i != 1);
      c.description = i == 2 ? "Ворота" : "";
      s.AddCamera(c);
    }
    ASSERT_TRUE(s.SaveToFile(TAppPaths(dir_).SettingsFile()));
  }

  TPellmarWindow& MakeWindow() {
    window_ = std::make_unique<TPellmarWindow>(TServerPaths{"/opt/pvs/pvs", TAppPaths(dir_)});
    return *window_;
  }

  // Cameras connect on their own check threads: waits until the live views of the cameras
  // at these positions run.
  void WaitForLiveViews(TPellmarWindow& w, std::initializer_list<int> positions) {
    // Gives up after 2000 looks of 5 ms, about ten seconds. Positions count from 0, so {0, 2}
    // means Cam1 and Cam3. A handle of 0 or more counts as a running view.
    for (int i = 0; i < 2000; ++i) {
      bool all = true;
      for (int p : positions) all = all && w.Server().Settings()->GetItem(p)->RealPlayHandle >= 0;
      if (all) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Records the failure without leaving the test, so the caller goes on after a timeout.
    ADD_FAILURE() << "the live views did not start";
  }

  // Finds a widget by type and object name at any depth below the window. It uses EXPECT because
  // ASSERT works only in functions that return void, so on a miss the caller gets null.
  template <class T>
  T* Child(const char* name) {
    T* w = window_->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  std::unique_ptr<TPellmarWindow> window_;
};

TEST_F(WindowTest, CaptionsSizesAndPlaces) {
  TPellmarWindow& w = MakeWindow();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Kelvaro Pellmar  сервер видеоданных..."));
  EXPECT_EQ(w.size(), QSize(661, 518));
  // Equal limits mean the user cannot resize the window, which the fixed geometry below relies on.
  EXPECT_EQ(w.minimumSize(), w.maximumSize());

  auto* pages = Child<QTabWidget>("PageControl");
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(pages->geometry(), QRect(6, 5, 645, 470));
  ASSERT_EQ(pages->count(), 1);
  EXPECT_EQ(pages->tabText(0), QStringLiteral("Камеры"));
  auto* inner = Child<QTabWidget>("CamerasPageControl");
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(inner->count(), 2);
  EXPECT_EQ(inner->tabText(0), QStringLiteral("Список"));
  EXPECT_EQ(inner->tabText(1), QStringLiteral("Состояние"));
  EXPECT_EQ(inner->currentIndex(), 0);

  auto* advice = Child<QLabel>("InfoLabel");
  ASSERT_NE(advice, nullptr);
  EXPECT_EQ(advice->geometry(), QRect(81, 8, 543, 59));
  EXPECT_TRUE(advice->wordWrap());
  EXPECT_TRUE(advice->font().bold());
  EXPECT_TRUE(advice->text().startsWith(QStringLiteral("Мы рекомендуем выполнять")));
  EXPECT_EQ(Child<QLabel>("Image1")->geometry(), QRect(6, 7, 64, 64));
  EXPECT_EQ(w.CamList()->size(), QSize(629, 191));
  EXPECT_EQ(w.StatusList()->size(), QSize(629, 143));

  auto* grid = w.StatusList();
  EXPECT_EQ(grid->horizontalHeaderItem(0)->text(), QStringLiteral("Время"));
  EXPECT_EQ(grid->horizontalHeaderItem(1)->text(), QStringLiteral("Статус"));
  EXPECT_EQ(grid->columnWidth(0), 150);
  EXPECT_EQ(grid->columnWidth(1), 473);
  EXPECT_EQ(grid->selectionBehavior(), QAbstractItemView::SelectRows);

  // The panels form a 3 by 3 grid without gaps, filled row by row. Panel 4 is column 1, row 1, so
  // it starts at x = 2 + 208 = 210 and y = 3 + 136 = 139. Indexes count from 0 but object names
  // from 1.
  for (int i = 0; i < 9; ++i) {
    TLiveViewPanel* p = w.Panel(i);
    EXPECT_EQ(p->objectName(), QStringLiteral("Cam%1Panel").arg(i + 1));
    EXPECT_EQ(p->geometry(), QRect(2 + 208 * (i % 3), 3 + 136 * (i / 3), 208, 136)) << i;
    EXPECT_EQ(p->text(), QStringLiteral("CAM disabled"));
    EXPECT_TRUE(p->font().bold());
    // The handle is what a live view is told to play into, so a panel needs one before a camera
    // connects.
    EXPECT_NE(p->Handle(), 0u);
  }

  const struct {
    const char* name;
    const char* caption;
    int x;
  } buttons[] = {{"HideBitBtn", "Скрыть", 255},
                 {"CloseBitBtn", "Выгрузить", 335},
                 {"SettingsBitBtn", "Настроить...", 576}};
  for (const auto& b : buttons) {
    auto* button = Child<QPushButton>(b.name);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QString::fromUtf8(b.caption));
    EXPECT_EQ(button->geometry(), QRect(b.x, 487, 75, 22));
  }
  EXPECT_TRUE(Child<QPushButton>("HideBitBtn")->isDefault());
}

// Camera 2 of 3 disabled: panel 2 stays "CAM disabled" and unused, camera 3 plays into
// panel 3; the list shows all three cameras.
TEST_F(WindowTest, PanelsGoByPositionAndNoTrayMeansTheWindowShows) {
  WriteThreeCameras();
  TPellmarWindow& w = MakeWindow();
  ASSERT_TRUE(w.OnCreateDialog());
  EXPECT_TRUE(w.isVisible()) << "offscreen has no tray, so the window is shown";

  // The cameras connect on their own threads, in either order: the panels they play into.
  auto windows = [&] {
    // Keeps the part of each RealPlay call from " ch1 " on, which names the window. The set makes
    // the result independent of which camera connected first. A RealPlay entry without " ch1 "
    // would make substr throw.
    std::set<std::string> r;
    for (const auto& c : seq_.Calls())
      if (c.rfind("RealPlay", 0) == 0) r.insert(c.substr(c.find(" ch1 ")));
    return r;
  };
  for (int i = 0; i < 2000 && windows().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(windows(), (std::set<std::string>{" ch1 w" + std::to_string(w.Panel(0)->Handle()),
                                              " ch1 w" + std::to_string(w.Panel(2)->Handle())}));
  // Only positions without an enabled camera say "CAM disabled".
  const char* captions[9] = {"Cam1", "CAM disabled", "Cam3", "CAM disabled", "CAM disabled",
                             "CAM disabled", "CAM disabled", "CAM disabled", "CAM disabled"};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(w.Panel(i)->text(), QString::fromUtf8(captions[i])) << i;
  // A disabled camera gets no check thread at all, so nothing would ever try to connect it.
  EXPECT_EQ(w.Server().Settings()->GetItem(1)->CheckThread, nullptr);

  ASSERT_EQ(w.CamList()->count(), 3);
  // The item text is only the index; name, address and description are painted by the list box
  // itself.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w.CamList()->item(i)->text(), QString::number(i));
}

TEST_F(WindowTest, TrayDoubleClickShowsAndCloseRequestShutsDown) {
  WriteThreeCameras();
  TPellmarWindow& w = MakeWindow();
  ASSERT_TRUE(w.OnCreateDialog());
  // The window has to be hidden first, or the checks on ignored messages would prove nothing.
  w.hide();  // as "Скрыть" does where a tray icon exists
  ASSERT_FALSE(w.isVisible());

  // Only a double-click (lParam 515) with icon id 1 shows the window.
  const std::pair<uintptr_t, intptr_t> ignored[] = {{1, 514}, {2, 515}, {1, 517}, {0, 0}};
  for (auto [wp, lp] : ignored) {
    // Posting only queues the message, so processEvents must run before the visibility is checked.
    // The pairs vary the icon id and the event separately: {2, 515} has the right event but the
    // wrong icon.
    ASSERT_TRUE(PostHostMessage(w.Handle(), WM_TRAY_ICON, wp, lp));
    QCoreApplication::processEvents();
    EXPECT_FALSE(w.isVisible()) << wp << " " << lp;
  }
  ASSERT_TRUE(PostHostMessage(w.Handle(), WM_TRAY_ICON, 1, 515));
  QCoreApplication::processEvents();
  EXPECT_TRUE(w.isVisible());

  QSignalSpy closed(&w, &TPellmarWindow::Closed);
  // Command 1 must leave the server running; command 3 further down is the one that closes it.
  ASSERT_TRUE(PostHostMessage(w.Handle(), WM_HOST_COMMAND, 1, 0));
  QCoreApplication::processEvents();
  EXPECT_EQ(closed.count(), 0);
  ASSERT_NE(w.Server().Settings(), nullptr);

  // Shut down in camera order, whichever camera connected first.
  WaitForLiveViews(w, {0, 2});
  // Handles and user ids are copied into the expected strings now, because Settings() is null once
  // the server has shut down.
  const THikVisionCAMSettings* cam1 = w.Server().Settings()->GetItem(0);
  const THikVisionCAMSettings* cam3 = w.Server().Settings()->GetItem(2);
  // The runtime disconnects before the cameras stop, and each view is stopped before its user logs
  // out. The disabled camera adds no call.
  const std::vector<std::string> expected = {
      "Disconnect", "StopRealPlay " + std::to_string(cam1->RealPlayHandle),
      "Logout " + std::to_string(cam1->UserID),
      "StopRealPlay " + std::to_string(cam3->RealPlayHandle),
      "Logout " + std::to_string(cam3->UserID)};
  // Drops the calls made during start-up, so the exact comparison below covers the shutdown alone.
  seq_.Clear();
  ASSERT_TRUE(PostHostMessage(w.Handle(), WM_HOST_COMMAND, 3, 0));
  QCoreApplication::processEvents();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(w.Server().Settings(), nullptr);
  EXPECT_EQ(w.Server().RuntimeConnection(), -1);
  EXPECT_EQ(seq_.Calls(), expected);
}

// Where no tray exists (offscreen, many desktops) a hidden window could never come back:
// "Скрыть" minimises it instead, and the server keeps running.
TEST_F(WindowTest, HideWithoutATrayMinimises) {
  WriteThreeCameras();
  TPellmarWindow& w = MakeWindow();
  ASSERT_TRUE(w.OnCreateDialog());
  // The rest depends on there being no tray icon; with one, the button would hide the window.
  ASSERT_EQ(w.TrayIcon(), nullptr);
  QTest::mouseClick(Child<QPushButton>("HideBitBtn"), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(w.isMinimized());
  EXPECT_NE(w.Server().Settings(), nullptr);
  // The same message that shows a hidden window must also restore a minimised one.
  ASSERT_TRUE(PostHostMessage(w.Handle(), WM_TRAY_ICON, 1, 515));
  QCoreApplication::processEvents();
  EXPECT_FALSE(w.isMinimized());
}

// A live view that ends, by losing its stream or by being stopped, leaves no frozen last
// picture on its panel; the panel then names its camera.
TEST_F(WindowTest, PanelClearsWhenTheLiveViewEnds) {
  WriteThreeCameras();
  TPellmarWindow& w = MakeWindow();
  ASSERT_TRUE(w.OnCreateDialog());
  TFrameSinkWidget* sink = FrameSinkOf(w.Panel(0));
  ASSERT_NE(sink, nullptr);
  auto camerasPage = Child<QTabWidget>("CamerasPageControl");
  camerasPage->setCurrentIndex(1);  // a sink takes frames only while shown
  QCoreApplication::processEvents();
  // 16 by 16 pixels at 3 bytes each: a row is 48 bytes and the picture 768. The frame holds only a
  // pointer, so this buffer must outlive every delivery.
  std::vector<uint8_t> pixels(16 * 3 * 16, 200);
  const TVideoFrame frame{16, 16, 48, pixels.data()};
  // A failed ASSERT in here leaves only the lambda; the test itself goes on.
  auto draw = [&] {
    ASSERT_TRUE(DeliverToFrameSink(w.Panel(0)->Handle(), frame));
    ASSERT_TRUE(sink->HasPicture());
  };

  // The event below is matched by user id and play handle, so Cam1 must have both first.
  WaitForLiveViews(w, {0, 2});
  THikVisionCAMSettings* cam1 = w.Server().Settings()->GetItem(0);

  draw();
  ASSERT_TRUE(camera_->reportEvent);
  camera_->reportEvent(DVR_EXCEPTION_PREVIEW, cam1->UserID, cam1->RealPlayHandle);  // dropped
  EXPECT_FALSE(sink->HasPicture());
  EXPECT_TRUE(sink->ShowsStreamLost()) << "the panel says the stream is lost";

  draw();  // back again
  EXPECT_FALSE(sink->ShowsStreamLost());
  TFrameSinkWidget* other = FrameSinkOf(w.Panel(2));
  // Gives Cam3's panel a picture too, to show that stopping Cam1 clears one panel and that
  // shutdown later clears this one.
  ASSERT_TRUE(DeliverToFrameSink(w.Panel(2)->Handle(), frame));
  int32_t user = 0, play = 0;
  // Called directly, in place of Cam1's check thread reporting a lost link.
  w.Server().OnCAMConnectionChanged("Cam1", false, user, play);  // link lost: view stopped
  EXPECT_FALSE(sink->HasPicture());
  EXPECT_FALSE(sink->ShowsStreamLost()) << "a stopped view is not a lost stream";
  EXPECT_TRUE(other->HasPicture()) << "another camera's panel is untouched";
  EXPECT_EQ(w.Panel(0)->text(), QStringLiteral("Cam1"));

  w.OnDestroyDialog();
  EXPECT_FALSE(other->HasPicture()) << "shutdown stops every live view";
}

// A start-up step that fails (the HTTP port is taken) shows its text in an error box; the
// window opens visible and what started before keeps running.
TEST_F(WindowTest, StartUpErrorShowsItsTextAndTheWindow) {
  // Holds the port for the whole test, so the HTTP service cannot listen on it. Port 0 would mean
  // the listener itself had failed.
  TLoopbackListener holder;
  ASSERT_NE(holder.Port, 0);
  TPellmarSettings s;
  s.General.service_enabled = true;
  s.General.http_port = holder.Port;
  ASSERT_TRUE(s.SaveToFile(TAppPaths(dir_).SettingsFile()));

  TPellmarWindow& w = MakeWindow();
  // A failed step still counts as a started dialog; only a refused runtime connection returns
  // false, as the next test shows.
  EXPECT_TRUE(w.OnCreateDialog());
  EXPECT_TRUE(w.isVisible());
  auto* box = w.findChild<QMessageBox*>("StartupErrorBox");
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(box->text().isEmpty());
  // The box is still open after OnCreateDialog has returned, so it does not block start-up until
  // someone answers it.
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(w.TrayIcon(), nullptr);
  EXPECT_NE(w.Server().Settings(), nullptr);
}

TEST_F(WindowTest, RefusedRuntimeShowsNothing) {
  // Set before OnCreateDialog, since the connection is its first call. The list then holds
  // "Connect" alone: no login follows, and no Disconnect either.
  runtime_->connectResult = QEB_ERR_NO_RUNTIME;
  TPellmarWindow& w = MakeWindow();
  EXPECT_FALSE(w.OnCreateDialog());
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(seq_.Calls(), std::vector<std::string>{"Connect"});
}

// Lines from another thread land at the bottom in order; the first line fills the first
// row; the selection and scroll position stay where they were.
TEST_F(WindowTest, StatusLinesFromAnyThreadAppendAtTheBottom) {
  TPellmarWindow& w = MakeWindow();
  TStatusListEditor* grid = w.StatusList();
  w.Server().AddStatusLine("first");
  QCoreApplication::processEvents();
  ASSERT_EQ(grid->rowCount(), 1);
  EXPECT_EQ(grid->item(0, 1)->text(), QStringLiteral("first"));
  EXPECT_EQ(grid->item(0, 0)->text().size(), 25);  // "dd-mm-yyyy : hh-nn-ss-zzz"
  // Selects row 0 so that the checks at the end can tell whether appending moved the selection or
  // the scroll position.
  grid->selectRow(0);

  // The window's thread is blocked in join while the lines are added. An AddStatusLine that waited
  // for the window would therefore hang here.
  std::thread([&] {
    for (int i = 0; i < 50; ++i) w.Server().AddStatusLine("line " + std::to_string(i));
  }).join();
  QCoreApplication::processEvents();
  // One line from before plus 50 new ones; line i sits in row i + 1 because "first" keeps row 0.
  ASSERT_EQ(grid->rowCount(), 51);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(grid->item(i + 1, 1)->text(), QStringLiteral("line %1").arg(i));
  EXPECT_EQ(grid->currentRow(), 0);
  EXPECT_EQ(grid->verticalScrollBar()->value(), 0);
}

TEST_F(WindowTest, CameraListItemsAreMeasuredAndDrawnFromTheCamera) {
  TPellmarWindow& w = MakeWindow();
  TCamListBox* list = w.CamList();
  std::string words;
  // 360 characters, far too many for one row of the list.
  for (int i = 0; i < 60; ++i) words += "слово ";
  list->FillCAMList({{"Cam1", "127.0.0.1", ""}, {"Cam2", "127.0.0.2", words}});
  QFontMetrics regular(list->font());
  QFont boldFont = list->font();
  boldFont.setBold(true);
  // The top row mixes bold and regular text, so the taller font sets its height. Each item adds 5
  // pixels, and an empty description adds no row.
  const int line = std::max(QFontMetrics(boldFont).height(), regular.height());
  EXPECT_EQ(list->CAMListBoxMeasureItem(0), line + 5);
  const int tall = list->CAMListBoxMeasureItem(1);
  // The number of wrapped rows depends on the font, so only a minimum of two is checked.
  EXPECT_GE(tall, line + 2 * regular.height() + 5) << "a long description wraps";
  // Fills the list anew with a third camera whose description fits on one row, which makes its
  // height exact: top row, one regular row and 5 pixels.
  list->FillCAMList({{"Cam1", "127.0.0.1", ""}, {"Cam2", "127.0.0.2", words},
                     {"Cam3", "127.0.0.3", "одна строка"}});
  EXPECT_EQ(list->CAMListBoxMeasureItem(2), line + regular.height() + 5);
  const QRect rect(0, 0, list->viewport()->width(), tall);
  const QImage plain = list->CAMListBoxDrawItem(1, rect, false).toImage();
  const QImage marked = list->CAMListBoxDrawItem(1, rect, true).toImage();
  ASSERT_EQ(plain.size(), QSize(list->viewport()->width(), tall));
  // The top right pixel lies clear of the text, so it shows the background: white normally, navy
  // when selected.
  EXPECT_EQ(plain.pixelColor(plain.width() - 1, 0), QColor(Qt::white));
  EXPECT_EQ(marked.pixelColor(marked.width() - 1, 0), QColor(0, 0, 128));
  auto has = [](const QImage& img, const QColor& c) {
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if (img.pixelColor(x, y) == c) return true;
    return false;
  };
  EXPECT_TRUE(has(plain, QColor(0, 128, 0))) << "green name";
  EXPECT_FALSE(has(plain, QColor(0, 255, 0)));
  EXPECT_TRUE(has(marked, QColor(0, 255, 0))) << "lime name when selected";
  // Smoothed glyphs may hold no pure white pixel, so a light one is enough. All three channels
  // must exceed 200, which rules out both the lime name (0, 255, 0) and the navy background (0, 0,
  // 128).
  auto hasLight = [](const QImage& img) {  // anti-aliased white text on navy
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        const QColor c = img.pixelColor(x, y);
        if (c.red() > 200 && c.green() > 200 && c.blue() > 200) return true;
      }
    return false;
  };
  EXPECT_TRUE(hasLight(marked)) << "white address and description";
  // Index 5 is past the three items: drawing gives a null picture and measuring gives 0.
  EXPECT_TRUE(list->CAMListBoxDrawItem(5, rect, false).isNull());
  EXPECT_EQ(list->CAMListBoxMeasureItem(5), 0);
}

TEST_F(WindowTest, SettingsButtonRunsTheInstalledFlow) {
  TPellmarWindow& w = MakeWindow();
  std::string file;
  QWidget* parent = nullptr;
  // The handler is not tied to this window and captures locals by reference, so it must be taken
  // out again before the test returns.
  SetSettingsButtonHandler([&](QWidget* p, const std::string& f) {
    parent = p;
    file = f;
  });
  // mouseClick delivers the click before it returns, so the handler has already run when it is
  // removed on the next line.
  QTest::mouseClick(Child<QPushButton>("SettingsBitBtn"), Qt::LeftButton);
  SetSettingsButtonHandler({});
  EXPECT_EQ(parent, &w);
  EXPECT_EQ(file, TAppPaths(dir_).SettingsFile());
}

}  // namespace
