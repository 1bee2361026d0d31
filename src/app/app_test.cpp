/*
 * Tests the application's quit and close paths against a recording fake shell on top of the
 * manager fixture. AppFixture builds an App in three ways. Its manager factory also stores the
 * created manager in the fixture, so tests can drive the manager directly. Its exit callback
 * records status codes instead of ending the process. Each test first calls startup with the
 * shell, then starts instances through the fixture. It then drives ConfirmAndQuit, beforeClose,
 * Quit or shutdown and checks the shell's recorded calls and dialogs. A death test runs the real
 * watchdog and exit in a child process, and another test covers an app whose manager could not be
 * made.
 */
#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/fake_shell_test_support.h"
#include "manager/fake_test_support.h"

namespace kelvarion::app {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeShell;
using ::testing::HasSubstr;
using Fixture = manager::testing::Fixture;

// An application over the manager fixture, whose exits are recorded instead of taken.
struct AppFixture {
  Fixture f;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::mutex exitMu;
  std::vector<int> exits;
  std::shared_ptr<App> app;

  // The watchdog keeps its 25 second default unless a test passes a shorter one. The exit delay is
  // cut to 10 ms, so a recorded exit appears within the short sleeps these tests use.
  explicit AppFixture(std::chrono::milliseconds watchdog = std::chrono::seconds(25)) {
    Options o;
    // Whichever call runs the factory, a created manager is also kept in f.m so tests can query
    // it. A failed result is passed back unchanged.
    o.newManager = [this](std::shared_ptr<manager::EventSink> sink)
        -> base::Result<std::shared_ptr<manager::Manager>> {
      auto m = manager::Manager::New(std::move(sink), f.MakeDeps());
      if (m) f.m = *m;
      return m;
    };
    // Statuses are appended under exitMu because exit can arrive after Quit has returned. The
    // tests sleep before reading, and Exits copies the list under the same lock.
    o.exit = [this](int status) {
      std::lock_guard lock(exitMu);
      exits.push_back(status);
    };
    o.quitWatchdog = watchdog;
    o.exitDelay = std::chrono::milliseconds(10);
    app = App::NewApp(std::move(o));
  }

  // Creates the instance and starts it. A failed start marks the test failed without stopping it,
  // and the record is returned so its ID can be reused.
  domain::Instance Running(const std::string& engine, const std::string& name) {
    auto in = f.Create(engine, name);
    EXPECT_TRUE(f.m->StartInstance(in.ID));
    return in;
  }

  std::vector<int> Exits() {
    std::lock_guard lock(exitMu);
    return exits;
  }
};

TEST(QuitPrompt, DialogTextsForOneAndForTwoRunningInstances) {
  AppFixture a;
  a.app->startup(a.shell);
  a.Running("postgresql", "Main");
  a.app->ConfirmAndQuit();
  ASSERT_EQ(a.shell->DialogCount(), 1u);
  // The fake's default answer is "Cancel", so this first prompt is refused. The copies of the
  // dialog options are read before the next prompt is opened.
  const DialogOptions one = a.shell->dialogs[0];
  EXPECT_EQ(one.title, "Quit Kelvarion");
  EXPECT_EQ(one.message,
            "Main (postgresql) is currently running.\n\nQuitting Kelvarion will gracefully stop "
            "this database.");
  EXPECT_THAT(one.buttons, ElementsAre("Quit and Stop", "Cancel"));
  EXPECT_EQ(one.defaultButton, "Quit and Stop");
  EXPECT_EQ(one.cancelButton, "Cancel");
  // Cancel: nothing quits, the instance keeps running.
  EXPECT_THAT(a.shell->Calls(), ::testing::Not(Contains("Quit")));
  EXPECT_FALSE(a.app->IsQuitting());

  a.Running("redis", "Cache");
  a.app->ConfirmAndQuit();
  // A second running instance switches the message to the listing form with a count and one bullet
  // per instance, and the buttons to the plural labels.
  const DialogOptions two = a.shell->dialogs[1];
  EXPECT_EQ(two.message,
            "You currently have 2 running database instances:\n\n\u2022 Main (postgresql)\n\u2022 "
            "Cache (redis)\n\n"
            "Quitting Kelvarion will gracefully stop all running instances.");
  EXPECT_THAT(two.buttons, ElementsAre("Quit and Stop All", "Cancel"));

  // Setting the fake's answer to the confirm button lets the third prompt go through, so the shell
  // receives Quit and the app reports quitting.
  a.shell->dialogAnswer = std::string("Quit and Stop All");
  a.app->ConfirmAndQuit();
  EXPECT_THAT(a.shell->Calls(), Contains("Quit"));
  EXPECT_TRUE(a.app->IsQuitting());
}

TEST(QuitPrompt, SecondConfirmationWhileOneIsOpenIsRefused) {
  AppFixture a;
  a.app->startup(a.shell);
  a.Running("redis", "R");
  a.shell->blockDialogs = true;
  // With blockDialogs set, MessageDialog waits on the shell's condition variable, so the first
  // confirmation stays open on its own thread. The test waits on cv until that dialog is recorded.
  // Without that wait, the second call could run first and be the one that opens the dialog.
  std::thread first([&] { a.app->ConfirmAndQuit(); });
  {
    std::unique_lock lock(a.shell->mu);
    a.shell->cv.wait(lock, [&] { return !a.shell->dialogs.empty(); });
  }
  a.app->ConfirmAndQuit();            // returns at once, no second dialog
  EXPECT_TRUE(a.app->beforeClose());  // closing is prevented too
  EXPECT_EQ(a.shell->DialogCount(), 1u);
  // Release clears the block and wakes the waiting dialog. The dialog returns the default
  // "Cancel", so the thread finishes and can be joined.
  a.shell->Release();
  first.join();
}

TEST(QuitPrompt, DialogThatCannotBeShownRefusesQuitting) {
  AppFixture a;
  a.app->startup(a.shell);
  a.Running("redis", "R");
  // A failed dialog result counts as not confirmed. beforeClose returns true, keeping the window,
  // and quitting does not begin.
  a.shell->dialogAnswer = base::Fail("no display");
  EXPECT_TRUE(a.app->beforeClose());
  EXPECT_FALSE(a.app->IsQuitting());
}

TEST(QuitPrompt, AnswersThatConfirm) {
  const struct {
    const char* answer;
    bool want;
  } cases[] = {{"Quit and Stop", true}, {"  QUIT  ", true}, {"yes", true},         {"OK", true},
               {"Cancel", false},       {"", false},        {"yes please", false}, {"okay", false}};
  for (const auto& c : cases) EXPECT_EQ(isDialogConfirmed(c.answer), c.want) << c.answer;
}

TEST(Close, NothingRunningQuitsAtOnceAndTrayModeHides) {
  AppFixture a;
  a.app->startup(a.shell);
  // At startup the shell is asked only to set up the tray and to hide its icon.
  EXPECT_THAT(a.shell->Calls(), ElementsAre("SetupTray", "SetTrayVisible false"));

  ASSERT_TRUE(a.app->SetOpenInMenuBar(true));
  // With the tray setting on and nothing running, every close hides the window. The hint
  // notification goes out only on the first close, because the manager then records it as shown.
  // That gives one "Notify" call against two HideWindow calls.
  EXPECT_TRUE(a.app->beforeClose());  // hidden, not closed
  EXPECT_TRUE(a.app->beforeClose());
  auto calls = a.shell->Calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("Notify"); }),
            1);
  EXPECT_THAT(
      calls,
      Contains("Notify Kelvarion: Kelvarion is still running in the background. You can reopen it "
               "from the system tray."));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "HideWindow"), 2);
  EXPECT_TRUE(a.f.m->HasShownTrayHint());

  ASSERT_TRUE(a.app->SetOpenInMenuBar(false));
  // With the setting off and nothing running, a close quits at once without asking. A second close
  // also returns false, because the app is already quitting.
  EXPECT_FALSE(a.app->beforeClose());  // allowed: quitting
  EXPECT_THAT(a.shell->Calls(), Contains("Quit"));
  EXPECT_EQ(a.shell->DialogCount(), 0u);
  EXPECT_FALSE(a.app->beforeClose());  // already quitting
}

TEST(Close, WithoutATrayTheSettingNeitherHidesNorHints) {
  AppFixture a;
  a.shell->trayAvailable = false;
  a.app->startup(a.shell);
  ASSERT_TRUE(a.app->SetOpenInMenuBar(true));
  // The setting is stored even though the shell reports no tray. Closing then falls back to the
  // quit prompt instead of hiding, which the Cancel answer refuses.
  EXPECT_FALSE(a.app->GetTrayAvailable());
  a.Running("redis", "R");
  EXPECT_TRUE(a.app->beforeClose());  // the question was asked and cancelled
  EXPECT_EQ(a.shell->DialogCount(), 1u);
  auto calls = a.shell->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "HideWindow"), 0);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("Notify"); }),
            0);
  EXPECT_FALSE(a.f.m->HasShownTrayHint());

  a.shell->dialogAnswer = std::string("Quit and Stop");
  EXPECT_FALSE(a.app->beforeClose());  // confirmed: closing goes ahead
  EXPECT_TRUE(a.app->IsQuitting());
}

TEST(Close, HintIsMarkedOnlyWhenTheNotificationWasAccepted) {
  AppFixture a;
  a.app->startup(a.shell);
  // The hint is marked only after the shell reports the notification as accepted, so a rejected
  // one leaves the flag clear.
  a.shell->notificationAccepted = false;
  a.app->NotifyMinimizedToTray();
  EXPECT_FALSE(a.f.m->HasShownTrayHint());
  a.shell->notificationAccepted = true;
  a.app->NotifyMinimizedToTray();
  EXPECT_TRUE(a.f.m->HasShownTrayHint());
}

TEST(Shutdown, StopsRunningInstancesClosesTheStoreAndExitsZero) {
  AppFixture a;
  a.app->startup(a.shell);
  auto r1 = a.Running("redis", "One");
  auto r2 = a.Running("postgresql", "Two");
  // onQuit makes the fake's Quit run shutdown, which completes the quit. Without it the quit
  // hangs, as the watchdog test relies on.
  a.shell->onQuit = [&] { a.app->shutdown(); };
  a.app->Quit();
  a.app->Quit();  // a second quit does nothing
  // The pause lets the delayed exit land before Exits is read. One recorded 0, together with one
  // stop per engine, shows that the second Quit started no second shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_THAT(a.Exits(), ElementsAre(0));
  EXPECT_EQ(a.f.redis->stops, 1);
  EXPECT_EQ(a.f.pg->stops, 1);
  EXPECT_THAT(a.shell->Calls(), Contains("QuitTray"));
  EXPECT_FALSE(a.f.m->ListInstances());  // store closed
}

TEST(Shutdown, WatchdogEndsAHangingQuitWithStatusOne) {
  // A 200 ms watchdog and a 400 ms sleep give the watchdog time to fire. It writes its warning to
  // stderr and calls exit with 1.
  AppFixture a(std::chrono::milliseconds(200));
  a.app->startup(a.shell);  // the shell's Quit never calls shutdown: the quit hangs
  ::testing::internal::CaptureStderr();
  a.app->Quit();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("WARN: graceful shutdown exceeded 25s deadline; forcing process exit\n"));
  EXPECT_THAT(a.Exits(), ElementsAre(1));
}

// The real watchdog and the real exit, in a child process whose stop never returns.
TEST(ShutdownDeathTest, HangingStopEndsTheProcessWithStatusOneAfter25Seconds) {
  // The "threadsafe" style runs the child by re-executing the test binary instead of forking a
  // process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child ends through exit(), which skips its destructors: its temporary folders are
  // made inside one that this process removes.
  kelvarion::testing::TempDir outer;
  kelvarion::testing::EnvGuard env;
  env.Set("TMPDIR", outer.path().string());
  // The child sets no exit option, so the real process exit runs with the default watchdog. Its
  // stop is held for 120 seconds, so only the watchdog can end it, with status 1 and the warning
  // on stderr.
  EXPECT_EXIT(
      {
        Fixture f;
        f.redis->stopDelayMs = 120000;
        Options o;
        o.newManager = [&f](std::shared_ptr<manager::EventSink> sink) {
          auto m = manager::Manager::New(std::move(sink), f.MakeDeps());
          if (m) f.m = *m;
          return m;
        };
        auto app = App::NewApp(std::move(o));
        auto in = f.Create("redis", "Stuck");
        (void)f.m->StartInstance(in.ID);
        app->Quit();  // no shell: shuts down on this thread, which the stop holds
      },
      ::testing::ExitedWithCode(1),
      "WARN: graceful shutdown exceeded 25s deadline; forcing process exit");
}

TEST(Fallbacks, WithoutAManager) {
  Options o;
  o.newManager =
      [](std::shared_ptr<manager::EventSink>) -> base::Result<std::shared_ptr<manager::Manager>> {
    // The factory always fails, so each App method below takes its path for running without a
    // manager.
    return base::Fail("open store: disk on fire");
  };
  o.exit = [](int) {};
  ::testing::internal::CaptureStderr();
  auto app = App::NewApp(std::move(o));
  auto shell = std::make_shared<FakeShell>();
  app->startup(shell);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("INFO: lazy-initializing manager: open store: disk on fire\n"));
  EXPECT_THAT(
      log, HasSubstr("FATAL: failed to initialize Kelvarion manager: open store: disk on fire\n"));
  // Startup logs the failure twice but never touches the shell, so no tray is set up.
  EXPECT_TRUE(shell->Calls().empty());  // no tray in this run

  // Without a manager, ListInstances fails with the stored cause, getters return fixed values and
  // SuggestName returns empty. SuggestPort returns no less than 6379, and that port checks as
  // free. SetOpenInMenuBar fails without calling the shell.
  EXPECT_EQ(app->ListInstances().error().message(),
            "manager not initialized: open store: disk on fire");
  EXPECT_TRUE(app->GetOpenInMenuBar());
  EXPECT_FALSE(app->GetLaunchOnLogin());
  EXPECT_EQ(app->SuggestName("redis", "7"), "");
  EXPECT_GE(app->SuggestPort("redis"), 6379);
  EXPECT_TRUE(app->CheckPort(app->SuggestPort("redis")));
  EXPECT_FALSE(app->SetOpenInMenuBar(true));
  EXPECT_TRUE(shell->Calls().empty());
}

TEST(Methods, OpenURLOnlyOpensWebAddresses) {
  AppFixture a;
  // Before startup there is no shell, and the call still reports success.
  EXPECT_TRUE(a.app->OpenURL("https://kelvarion.dev"));  // no shell yet: nothing happens
  a.app->startup(a.shell);
  EXPECT_TRUE(a.app->OpenURL(""));
  EXPECT_TRUE(a.app->OpenURL("https://kelvarion.dev/docs"));
  for (const char* bad :
       {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "smb://host/share"}) {
    // Non-web schemes and a bare path are refused with false.
    EXPECT_FALSE(a.app->OpenURL(bad)) << bad;
  }
  EXPECT_THAT(a.shell->Calls(), Contains("OpenURL https://kelvarion.dev/docs"));
  // Exactly one OpenURL reached the shell, so neither the pre-startup call nor the empty string
  // opened anything.
  EXPECT_EQ(std::count_if(a.shell->calls.begin(), a.shell->calls.end(),
                          [](const std::string& c) { return c.starts_with("OpenURL"); }),
            1);
}

TEST(Methods, SetOpenInMenuBarShowsTheIconBeforeStoring) {
  AppFixture a;
  a.app->startup(a.shell);
  bool storedWhenShown = true;
  // Read the setting at the moment the tray is asked to show the icon.
  struct Probe : FakeShell {
    std::function<void()> onVisible;
    // The override reads the stored setting at the moment the icon is shown, before returning to
    // the app.
    void SetTrayVisible(bool v) override {
      FakeShell::SetTrayVisible(v);
      if (onVisible) onVisible();
    }
  };
  auto probe = std::make_shared<Probe>();
  probe->onVisible = [&] { storedWhenShown = a.f.m->GetOpenInMenuBar(); };
  // Restarting with the probe swaps in a new shell. Clearing its startup calls and resetting the
  // flag leaves only SetOpenInMenuBar's effect to observe.
  a.app->startup(probe);
  probe->calls.clear();
  storedWhenShown = true;
  ASSERT_TRUE(a.app->SetOpenInMenuBar(true));
  EXPECT_THAT(probe->Calls(), ElementsAre("SetTrayVisible true"));
  // A false reading means the icon was shown before the setting was written, while the value read
  // afterwards is true.
  EXPECT_FALSE(storedWhenShown);
  EXPECT_TRUE(a.app->GetOpenInMenuBar());
}

}  // namespace
}  // namespace kelvarion::app
