// The desktop window end to end: the real `kelvarion` on a virtual display with a
// session bus of its own, driven as a user and a desktop would drive it. Screenshots go
// to <build>/window-shots.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <utility>

#include "domain/domain.h"
#include "store/store.h"
#include "support/test_support.h"
#include "window/fake_desktop.h"
#include "window/harness.h"

namespace kelvarion::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

constexpr const char* kAppID = "dev.kelvarion.app";

// Where the page's controls are, in window coordinates: the page is laid out for exactly
// the window's 850 × 660.
struct {
  int traySettingX = 729, traySettingY = 22;        // the header's "Minimize to tray" check box
  int redisCardAddX = 669, redisCardAddY = 427;     // "+ Add" on the empty state's Redis card
  int addInstanceX = 757, addInstanceY = 71;        // "Add Instance" above a list
  int addMenuRedisX = 674, addMenuRedisY = 177;     // its quick-add entry "Redis"
  Rect emptyStateCards{105, 290, 640, 170};         // the four engine cards
  Rect firstRow{16, 100, 300, 50};                  // flat in the empty state
  Rect firstRowTopBorder{300, 97, 240, 8};          // red while the first row's instance failed
} constexpr kPage;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<SessionBus>(dir_.path());
    x_ = std::make_unique<XClient>(display_.name());
    for (const char* d : {"data", "home", "xdg-data", "xdg-config", "xdg-cache"}) {
      std::filesystem::create_directories(dir_ / d);
    }
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  }

  [[nodiscard]] std::filesystem::path dataRoot() const { return dir_ / "data"; }

  [[nodiscard]] std::vector<std::string> env() const {
    std::vector<std::string> env = {
        "PATH=" + std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + (dir_ / "home").string(),
        "DISPLAY=" + display_.name(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
        "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
        "XDG_DATA_HOME=" + (dir_ / "xdg-data").string(),
        "XDG_CONFIG_HOME=" + (dir_ / "xdg-config").string(),
        "XDG_CACHE_HOME=" + (dir_ / "xdg-cache").string(),
        "KELVARION_DATA_DIR=" + dataRoot().string(),
        "KELVARION_MANIFEST_URL=" + manifestURL_,
        "NO_AT_BRIDGE=1",
        "LANG=C.UTF-8",
        // On Xvfb, with no compositor, reading back a window that WebKit draws through GL
        // can return a frame seconds old, which would make every look at the page a guess.
        // Drawn without GL the page looks the same and a capture shows what is on screen.
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
    };
    return env;
  }

  [[nodiscard]] std::unique_ptr<Child> launch() {
    return std::make_unique<Child>(std::vector<std::string>{KELVARION_EXE}, env());
  }

  // The shown main window; none within the limit fails the test.
  XWindow waitShown(std::chrono::milliseconds limit = 30s) {
    std::vector<XWindow> found;
    WaitFor([&] { return !(found = x_->Windows("Kelvarion", true)).empty(); }, limit);
    if (found.empty()) ADD_FAILURE() << "no window titled Kelvarion appeared";
    return found.empty() ? 0 : found.front();
  }

  [[nodiscard]] bool shown() { return !x_->Windows("Kelvarion", true).empty(); }

  // Waits until the page has drawn something in `area` of the window: more than one
  // flat colour (a window not yet drawn, or drawn with only its background, is flat).
  bool waitPainted(XWindow w, Rect area = {0, 0, 850, 660}, std::chrono::milliseconds limit = 30s) {
    return WaitFor(
        [&] {
          const Rect g = x_->Geometry(w);
          const Picture p = x_->Capture({g.x + area.x, g.y + area.y, area.width, area.height});
          return p.CountUnlike(p.At(0, 0)) > 200;
        },
        limit);
  }

  // Waits until the page shows the empty state's engine cards, which it does once its
  // first calls (settings, the instance list) have been answered.
  bool waitEmptyState(XWindow w) {
    if (!waitPainted(w, kPage.emptyStateCards)) return false;
    std::this_thread::sleep_for(300ms);  // the cards fade in
    return true;
  }

  void shot(XWindow w, const std::string& name) {
    const Rect g = x_->Geometry(w);
    x_->Capture(g).Save(std::filesystem::path(KELVARION_SHOTS_DIR) / name);
  }

  std::string setting(const std::string& key) {
    auto s = store::Store::Open(dataRoot().string());
    if (!s) return "(no store: " + s.error().message() + ")";
    std::string v = (*s)->GetSetting(key, "(unset)");
    (void)(*s)->Close();
    return v;
  }

  void setSetting(const std::string& key, const std::string& value) {
    auto s = store::Store::Open(dataRoot().string());
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->SetSetting(key, value));
    (void)(*s)->Close();
  }

  // Triggers one of the application's actions over the bus, as the tray menu does.
  void activate(const char* action) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_->connection(), kAppID, "/dev/kelvarion/app", "org.gtk.Actions",
                                              "Activate", g_variant_new("(sava{sv})", action, nullptr, nullptr),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (r == nullptr) {
      ADD_FAILURE() << "activate " << action << ": " << err->message;
      g_error_free(err);
      return;
    }
    g_variant_unref(r);
  }

  std::vector<domain::Instance> instances() {
    auto s = store::Store::Open(dataRoot().string());
    if (!s) return {};
    auto list = (*s)->ListInstances();
    (void)(*s)->Close();
    return list ? *list : std::vector<domain::Instance>{};
  }

  bool allHaveStatus(const std::string& status) {
    auto list = instances();
    return !list.empty() &&
           std::all_of(list.begin(), list.end(), [&](const auto& in) { return in.Status == status; });
  }

  // A row that counts as running, written once the program has reconciled its store:
  // the quit question is about the store's statuses, whatever runs behind them.
  void saveRunningRow() {
    auto s = store::Store::Open(dataRoot().string());
    ASSERT_TRUE(s);
    domain::Instance in;
    in.ID = "00000000-0000-4000-8000-000000000001";
    in.Name = "Main";
    in.Engine = "redis";
    in.Version = "7.0.0";
    in.Port = 1;  // nothing to stop there
    in.Status = "running";
    ASSERT_TRUE((*s)->SaveInstance(in));
    (void)(*s)->Close();
  }

  // Waits for the quit question; the dialog's window, or 0.
  XWindow waitQuestion() {
    std::vector<XWindow> found;
    WaitFor([&] { return !(found = x_->Windows("Quit Kelvarion", true)).empty(); }, 15s);
    return found.empty() ? 0 : found.front();
  }

  void screenShot(const std::string& name) {
    x_->CaptureScreen().Save(std::filesystem::path(KELVARION_SHOTS_DIR) / name);
  }

  TempDir dir_;
  VirtualDisplay display_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<XClient> x_;
  // Nothing is downloaded from outside: no manifest, unless a test names the mirror's.
  std::string manifestURL_ = "file://" + (dir_ / "no-manifest.json").string();
};

// With real engines from the engine mirror (scripts/engine-mirror); skipped unless
// KELVARION_ENGINE_MIRROR names a built mirror.
class WindowEnginesTest : public WindowTest {
 protected:
  void SetUp() override {
    const char* mirror = std::getenv("KELVARION_ENGINE_MIRROR");
    const std::filesystem::path manifest = std::filesystem::path(mirror != nullptr ? mirror : "") / "manifest.json";
    if (mirror == nullptr || !std::filesystem::exists(manifest)) {
      GTEST_SKIP() << "KELVARION_ENGINE_MIRROR does not name a built engine mirror";
    }
    manifestURL_ = "file://" + manifest.string();
    WindowTest::SetUp();
  }

  // Quick-adds a Redis instance through the page (the empty state's card for the first,
  // the "Add Instance" menu after it), which starts it once made, and waits until `count`
  // are running.
  void quickAddRedis(XWindow w, size_t count) {
    if (count == 1) {
      x_->Click(w, kPage.redisCardAddX, kPage.redisCardAddY);
    } else {
      x_->Click(w, kPage.addInstanceX, kPage.addInstanceY);
      std::this_thread::sleep_for(500ms);  // the menu opens
      x_->Click(w, kPage.addMenuRedisX, kPage.addMenuRedisY);
    }
    EXPECT_TRUE(WaitFor(
        [&] {
          auto list = instances();
          return list.size() == count &&
                 std::all_of(list.begin(), list.end(), [](const auto& in) { return in.Status == "running"; });
        },
        180s))
        << "quick add did not end with " << count << " running instance(s)";
  }
};

bool listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST_F(WindowTest, OpensOneFixedSizeWindowThatShowsThePage) {
  auto app = launch();
  const XWindow w = waitShown();
  ASSERT_NE(w, 0u);
  const Rect g = x_->Geometry(w);
  EXPECT_EQ(g.width, 850);
  EXPECT_EQ(g.height, 660);
  EXPECT_TRUE(x_->FixedSize(w, 850, 660));
  EXPECT_THAT(x_->Windows("Kelvarion", true), ::testing::SizeIs(1));

  ASSERT_TRUE(waitPainted(w)) << "the page never painted";
  EXPECT_TRUE(waitEmptyState(w)) << "the empty state never showed";
  shot(w, "window.png");
  EXPECT_TRUE(app->Running());
}

TEST_F(WindowTest, PageCallsReachTheBackendAndEventsReachThePage) {
  // A manifest whose Redis archive is missing: the quick add's download fails.
  const std::filesystem::path manifest = dir_ / "manifest.json";
  WriteFile(manifest, R"({"version": 1, "engines": {"redis": {"versions": [{"version": "7.0.15", "platforms": {
      "linux-amd64": {"url": "file://)" + (dir_ / "missing.zip").string() + R"(",
      "sha256": ")" + std::string(64, '0') + R"("}}}]}}})");
  manifestURL_ = "file://" + manifest.string();
  auto app = launch();
  const XWindow w = waitShown();
  ASSERT_TRUE(waitPainted(w));
  ASSERT_TRUE(waitEmptyState(w));

  // Page → backend: the check box stores the setting.
  ASSERT_EQ(setting("open_in_menu_bar"), "(unset)");
  x_->Click(w, kPage.traySettingX, kPage.traySettingY);
  EXPECT_TRUE(WaitFor([&] { return setting("open_in_menu_bar") == "true"; }, 10s));
  std::this_thread::sleep_for(300ms);  // the check box follows the call's answer
  shot(w, "window-after-click.png");

  // Backend → page: the failed download is announced ("instance:status" with "error"),
  // and the page marks the instance's row red.
  x_->Click(w, kPage.redisCardAddX, kPage.redisCardAddY);
  EXPECT_TRUE(WaitFor([&] { return allHaveStatus("error"); }, 20s)) << "the quick add did not fail as it should";
  EXPECT_TRUE(WaitFor(
      [&] {
        const Rect g = x_->Geometry(w);
        const Rect& b = kPage.firstRowTopBorder;
        return x_->Capture({g.x + b.x, g.y + b.y, b.width, b.height}).CountReddish() > 100;
      },
      10s))
      << "the row never showed the failure";
  std::this_thread::sleep_for(300ms);
  shot(w, "window-call-and-event.png");
}

TEST_F(WindowTest, ASecondLaunchBringsTheFirstWindowForwardAndEnds) {
  FakeDesktop desktop(bus_->address(), {.watcher = true, .notifications = false});  // a tray to hide to
  setSetting("open_in_menu_bar", "true");
  auto first = launch();
  const XWindow w = waitShown();
  ASSERT_NE(w, 0u);
  x_->Close(w);  // hides to the tray
  ASSERT_TRUE(WaitFor([&] { return !shown(); }, 10s));

  auto second = launch();
  EXPECT_EQ(second->Wait(20s), 0);
  EXPECT_TRUE(WaitFor([&] { return shown(); }, 10s)) << "the first copy's window did not come back";
  EXPECT_TRUE(first->Running());
  EXPECT_THAT(x_->Windows("Kelvarion", true), ::testing::SizeIs(1));
}

TEST_F(WindowTest, ClosingWithNothingRunningQuits) {
  auto app = launch();
  const XWindow w = waitShown();
  ASSERT_TRUE(waitPainted(w));
  x_->Close(w);
  EXPECT_EQ(app->Wait(20s), 0);
}

TEST_F(WindowTest, ClosingWithTheTraySettingOnHidesTheWindowAndKeepsRunning) {
  FakeDesktop desktop(bus_->address(), {.watcher = true, .notifications = false});
  setSetting("open_in_menu_bar", "true");
  auto app = launch();
  const XWindow w = waitShown();
  ASSERT_TRUE(waitPainted(w));
  x_->Close(w);
  ASSERT_TRUE(WaitFor([&] { return !shown(); }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(app->Running());

  activate("show");
  EXPECT_TRUE(WaitFor([&] { return shown(); }, 10s));
  activate("quit");  // nothing runs: no question
  EXPECT_EQ(app->Wait(20s), 0);
}

TEST_F(WindowTest, TheQuitQuestionAppearsWhileAnInstanceRunsAndCancelKeepsEverything) {
  auto app = launch();
  const XWindow w = waitShown();
  ASSERT_TRUE(waitPainted(w));
  saveRunningRow();
  x_->Close(w);
  const XWindow question = waitQuestion();
  ASSERT_NE(question, 0u) << "no quit question";
  std::this_thread::sleep_for(300ms);
  screenShot("quit-question.png");
  EXPECT_TRUE(waitPainted(w, {0, 0, 850, 200}, 1s)) << "the page went blank behind the question";

  // A second close while the question is open asks nothing more.
  x_->Close(w);
  std::this_thread::sleep_for(500ms);
  EXPECT_THAT(x_->Windows("Quit Kelvarion", true), ::testing::SizeIs(1));

  const Rect q = x_->Geometry(question);
  x_->Click(question, q.width / 2, q.height / 2);  // focus, without a window manager
  x_->Key("Escape");  // the cancel button
  EXPECT_TRUE(WaitFor([&] { return x_->Windows("Quit Kelvarion", true).empty(); }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(shown());
  screenShot("quit-question-cancelled.png");
  EXPECT_TRUE(app->Running());
}

TEST_F(WindowTest, WithoutATrayClosingAsksTheQuitQuestionEvenWithTheTraySettingOn) {
  // A notification server but no status-notifier watcher and no XEmbed tray: a desktop
  // on which a hidden window could not be found again.
  FakeDesktop desktop(bus_->address(), {.watcher = false, .notifications = true});
  setSetting("open_in_menu_bar", "true");
  auto app = launch();
  const XWindow w = waitShown();
  ASSERT_TRUE(waitPainted(w));
  ASSERT_TRUE(waitEmptyState(w));
  // The first card, left of where "Loading instances…" stands: the page's calls are in.
  ASSERT_TRUE(waitPainted(w, {kPage.emptyStateCards.x, kPage.emptyStateCards.y, 150, kPage.emptyStateCards.height}));
  std::this_thread::sleep_for(500ms);
  shot(w, "window-no-tray.png");  // the setting says why it does nothing here
  saveRunningRow();
  x_->Close(w);
  const XWindow question = waitQuestion();
  ASSERT_NE(question, 0u) << "closing hid the window instead of asking";
  EXPECT_TRUE(shown());
  EXPECT_TRUE(desktop.Notifications().empty()) << "a hint pointed at a tray that is not there";
  EXPECT_EQ(setting("has_shown_tray_hint"), "(unset)");
  const Rect q = x_->Geometry(question);
  x_->Click(question, q.width / 2, q.height / 2);
  x_->Key("Escape");
  EXPECT_TRUE(WaitFor([&] { return x_->Windows("Quit Kelvarion", true).empty(); }, 10s));
  EXPECT_TRUE(shown());
  EXPECT_TRUE(app->Running());
}

TEST_F(WindowTest, TermAndIntSignalsQuitCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto app = launch();
    ASSERT_NE(waitShown(), 0u);
    app->Signal(sig);
    EXPECT_EQ(app->Wait(20s), 0) << strsignal(sig);
    ASSERT_TRUE(WaitFor([&] { return !shown(); }, 5s));
  }
}

TEST_F(WindowTest, TheTrayItemCarriesTheMenuAndFollowsTheSetting) {
  FakeDesktop desktop(bus_->address(), {.watcher = true, .notifications = false});
  auto app = launch();
  const XWindow w = waitShown();
  ASSERT_TRUE(waitPainted(w));
  ASSERT_TRUE(WaitFor([&] { return !desktop.Items().empty(); }, 10s)) << "no status-notifier item registered";
  const TrayItem item = desktop.Items().front();
  // Registered by a name of its own, which the watcher follows.
  EXPECT_EQ(item.service, "org.kde.StatusNotifierItem-" + std::to_string(app->pid()) + "-1");
  EXPECT_EQ(item.path, "/StatusNotifierItem");

  // Run from the build folder, the icons staged there are named to the host.
  const std::filesystem::path icons =
      std::filesystem::canonical(KELVARION_EXE).parent_path().parent_path() / "share" / "icons";
  const std::pair<const char*, std::string> properties[] = {
      {"Status", "Passive"},  // the setting is off
      {"Category", "ApplicationStatus"},
      {"Id", "dev.kelvarion.app"},
      {"Title", "Kelvarion"},
      {"IconName", "dev.kelvarion.app"},
      {"IconThemePath", icons.string()},
      {"ItemIsMenu", "false"},  // a click is the item's own, not the menu's
  };
  for (const auto& [name, value] : properties)
    EXPECT_EQ(desktop.ItemProperty(item, name), value) << name;
  EXPECT_TRUE(
      std::filesystem::exists(icons / "hicolor" / "scalable" / "apps" / "dev.kelvarion.app.svg"));

  const std::vector<MenuEntry> menu = desktop.Menu(item);
  std::vector<std::string> labels;
  for (const auto& e : menu) labels.push_back(e.separator ? "---" : e.label);
  EXPECT_THAT(labels, ElementsAre("Show Kelvarion", "---", "Start All", "Stop All", "---", "Quit Kelvarion"));

  // The page's check box shows the icon at once.
  ASSERT_TRUE(waitEmptyState(w));
  x_->Click(w, kPage.traySettingX, kPage.traySettingY);
  EXPECT_TRUE(WaitFor([&] { return desktop.ItemProperty(item, "Status") == "Active"; }, 10s));

  // Hidden to the tray, the window comes back on a left click (Activate), a middle click
  // (SecondaryActivate) and the menu's "Show Kelvarion".
  const std::function<void()> bringBack[] = {
      [&] { desktop.ClickItem(item, "Activate"); },
      [&] { desktop.ClickItem(item, "SecondaryActivate"); },
      [&] { desktop.ClickMenu(item, menu.front().id); },
  };
  for (size_t i = 0; i < std::size(bringBack); ++i) {
    x_->Close(w);
    ASSERT_TRUE(WaitFor([&] { return !shown(); }, 10s)) << i;
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(shown()) << i;
    bringBack[i]();
    EXPECT_TRUE(WaitFor([&] { return shown(); }, 10s)) << "way " << i << " did not show the window";
  }

  // The check box off hides the icon again.
  x_->Click(w, kPage.traySettingX, kPage.traySettingY);
  EXPECT_TRUE(WaitFor([&] { return desktop.ItemProperty(item, "Status") == "Passive"; }, 10s));

  // "Quit Kelvarion" with nothing running quits without asking.
  desktop.ClickMenu(item, menu.back().id);
  EXPECT_EQ(app->Wait(20s), 0);
}

TEST_F(WindowTest, TheTrayItemRegistersAgainWhenTheWatcherComesBack) {
  // A panel that restarts: its watcher leaves the bus and a new one comes.
  auto desktop =
      std::make_unique<FakeDesktop>(bus_->address(), FakeDesktop::Services{.watcher = true});
  setSetting("open_in_menu_bar", "true");
  auto app = launch();
  ASSERT_TRUE(waitPainted(waitShown()));
  ASSERT_TRUE(WaitFor([&] { return !desktop->Items().empty(); }, 10s))
      << "no status-notifier item registered";
  desktop.reset();
  std::this_thread::sleep_for(500ms);
  desktop = std::make_unique<FakeDesktop>(bus_->address(), FakeDesktop::Services{.watcher = true});
  ASSERT_TRUE(WaitFor([&] { return !desktop->Items().empty(); }, 10s))
      << "the item did not register again";
  const TrayItem item = desktop->Items().front();
  EXPECT_EQ(desktop->ItemProperty(item, "Status"), "Active");
  EXPECT_THAT(desktop->Menu(item), ::testing::SizeIs(6));
  activate("quit");
  EXPECT_EQ(app->Wait(20s), 0);
}

TEST_F(WindowTest, TheTrayHintIsShownOnceAndMarkedOnlyWhenAccepted) {
  setSetting("open_in_menu_bar", "true");
  const std::string hint = "Kelvarion is still running in the background. You can reopen it from the system tray.";
  {
    // No notification server: nothing is shown, so nothing is marked.
    FakeDesktop trayOnly(bus_->address(), {.watcher = true, .notifications = false});
    auto app = launch();
    const XWindow w = waitShown();
    ASSERT_TRUE(waitPainted(w));
    x_->Close(w);
    ASSERT_TRUE(WaitFor([&] { return !shown(); }, 10s));
    activate("quit");
    EXPECT_EQ(app->Wait(20s), 0);
    EXPECT_EQ(setting("has_shown_tray_hint"), "(unset)");
  }
  FakeDesktop desktop(bus_->address(), {.watcher = true, .notifications = true});
  auto app = launch();
  const XWindow w = waitShown();
  ASSERT_TRUE(waitPainted(w));
  for (int i = 0; i < 2; ++i) {  // the second hide shows nothing
    x_->Close(w);
    ASSERT_TRUE(WaitFor([&] { return !shown(); }, 10s));
    activate("show");
    ASSERT_TRUE(WaitFor([&] { return shown(); }, 10s));
  }
  const std::vector<Notification> shownHints = desktop.Notifications();
  ASSERT_EQ(shownHints.size(), 1u);
  EXPECT_EQ(shownHints[0].summary, "Kelvarion");
  EXPECT_EQ(shownHints[0].body, hint);
  EXPECT_EQ(shownHints[0].timeoutMs, 3000);
  activate("quit");
  EXPECT_EQ(app->Wait(20s), 0);
  EXPECT_EQ(setting("has_shown_tray_hint"), "true");
}

TEST_F(WindowEnginesTest, AQuickAddedRedisInstanceShowsAsRunning) {
  auto app = launch();
  const XWindow w = waitShown();
  ASSERT_TRUE(waitPainted(w));
  ASSERT_TRUE(waitEmptyState(w));
  quickAddRedis(w, 1);
  EXPECT_TRUE(waitPainted(w, kPage.firstRow, 10s)) << "the page never showed the instance";
  std::this_thread::sleep_for(1s);  // the row's status follows the events
  shot(w, "window-redis-running.png");
  app->Signal(SIGTERM);
  EXPECT_EQ(app->Wait(30s), 0);
}

TEST_F(WindowEnginesTest, TheQuitQuestionKeepsRunningInstancesAndTermStopsThemAll) {
  auto app = launch();
  const XWindow w = waitShown();
  ASSERT_TRUE(waitPainted(w));
  ASSERT_TRUE(waitEmptyState(w));
  quickAddRedis(w, 1);
  quickAddRedis(w, 2);
  // Stopped, then both started from the tray.
  activate("stop-all");
  ASSERT_TRUE(WaitFor([&] { return allHaveStatus("stopped"); }, 60s)) << "Stop All did not stop both";
  activate("start-all");
  ASSERT_TRUE(WaitFor([&] { return allHaveStatus("running"); }, 60s)) << "Start All did not start both";
  std::vector<int> ports;
  for (const auto& in : instances()) ports.push_back(in.Port);
  for (int port : ports) EXPECT_TRUE(listening(port)) << port;

  x_->Close(w);
  const XWindow question = waitQuestion();
  ASSERT_NE(question, 0u) << "no quit question";
  std::this_thread::sleep_for(300ms);
  screenShot("quit-question-two-running.png");
  const Rect q = x_->Geometry(question);
  x_->Click(question, q.width / 2, q.height / 2);
  x_->Key("Escape");
  EXPECT_TRUE(WaitFor([&] { return x_->Windows("Quit Kelvarion", true).empty(); }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(shown());
  EXPECT_TRUE(allHaveStatus("running"));
  for (int port : ports) EXPECT_TRUE(listening(port)) << port;

  app->Signal(SIGTERM);
  EXPECT_EQ(app->Wait(30s), 0);
  EXPECT_TRUE(allHaveStatus("stopped"));
  for (int port : ports) EXPECT_FALSE(listening(port)) << port;
}

}  // namespace
}  // namespace kelvarion::testing
