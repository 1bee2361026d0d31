// What the window tests drive the real `kelvarion` with: child processes ended by their
// PID, a virtual X display, a private session bus, and an X client that finds windows,
// closes them as a window manager would, clicks, presses keys and takes screenshots.
//
// Every object ends what it started when it goes, also when a test fails. Objects are
// used by one test thread.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace kelvarion::testing {

// An X window id (Xlib's headers stay out of the tests: they define Status, None, ...).
using XWindow = unsigned long;

using namespace std::chrono_literals;

// Polls `done` every 20 ms until it holds or `limit` passes; answers whether it held.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

struct ChildOptions {
  bool quiet = false;  // standard output and error to /dev/null
  int reportFd = -1;   // handed to the child as its fd 3
  std::string stderrPath;  // when set (and not quiet), standard error goes to this file
};

// A child process started by argument vector, with exactly the environment given.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, ChildOptions options = {});
  Child(Child&&) = delete;
  ~Child();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Whether it still runs (not yet reaped).
  [[nodiscard]] bool Running();
  // Waits up to `limit` for the end; the exit status, or nothing when still running (or
  // ended by a signal: then -signal).
  std::optional<int> Wait(std::chrono::milliseconds limit);
  void Signal(int sig);
  // SIGTERM, then SIGKILL after `grace`, and reaps it.
  void Stop(std::chrono::milliseconds grace = 3000ms);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Xvfb on a display number it picks free itself.
class VirtualDisplay {
 public:
  VirtualDisplay();
  [[nodiscard]] const std::string& name() const { return name_; }  // ":N"

 private:
  std::unique_ptr<Child> xvfb_;
  std::string name_;
};

// A session bus of its own with nothing to start on demand (no portal, no accessibility
// bus, no notification server), so what runs on it is exactly what the test started.
class SessionBus {
 public:
  explicit SessionBus(const std::filesystem::path& dir);
  ~SessionBus();
  [[nodiscard]] const std::string& address() const { return address_; }
  // A connection of the test's own to this bus.
  [[nodiscard]] GDBusConnection* connection();

 private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// An RGB picture of part of the screen.
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // row-major, 3 bytes a pixel
  [[nodiscard]] std::array<int, 3> At(int x, int y) const;
  // How many pixels differ from `colour` by more than `tolerance` in some channel.
  [[nodiscard]] long CountUnlike(std::array<int, 3> colour, int tolerance = 8) const;
  // How many pixels are clearly red: red above both green and blue by more than 40.
  [[nodiscard]] long CountReddish() const;
  // Writes a PNG; returns whether it worked.
  bool Save(const std::filesystem::path& file) const;
};

class XClient {
 public:
  explicit XClient(const std::string& display);
  XClient(const XClient&) = delete;
  ~XClient();

  // Top-level windows whose title is exactly `title`; only the mapped ones when `viewable`.
  [[nodiscard]] std::vector<XWindow> Windows(const std::string& title, bool viewable);
  // The window's place on the screen and its inner size.
  [[nodiscard]] Rect Geometry(XWindow w);
  [[nodiscard]] bool Viewable(XWindow w);
  // Whether the window asks for exactly this size as both its smallest and largest.
  [[nodiscard]] bool FixedSize(XWindow w, int width, int height);
  // WM_DELETE_WINDOW, as a window manager sends when the user closes the window.
  void Close(XWindow w);
  // A left click at (x, y) inside `w`.
  void Click(XWindow w, int x, int y);
  // A key press and release (an X keysym name such as "Escape" or "Return").
  void Key(const std::string& keysym);
  [[nodiscard]] Picture Capture(const Rect& area);
  [[nodiscard]] Picture CaptureScreen();

 private:
  _XDisplay* dpy_ = nullptr;
};

}  // namespace kelvarion::testing
