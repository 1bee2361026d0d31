/*
 * Starts and ends the processes a window test needs and drives X the way a user would. Each child
 * is spawned by posix_spawnp; Xvfb and dbus-daemon write one line to fd 3 through a pipe, which
 * gives the display number and the bus address. Once a child has been reaped, Child keeps its
 * status, so later Wait, Signal and Stop calls leave the pid alone. XClient finds windows through
 * Xlib, moves the pointer and presses keys through XTest, and turns root-window grabs into
 * row-major RGB Pictures for the counting helpers.
 */
#include "window/harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kelvarion::testing {
namespace {

// The fd a child reports through (a display number, a bus address).
constexpr int kReportFd = 3;

// The pointers point into v's strings, so they stay valid only while v lives unchanged; the
// trailing nullptr ends the argv/envp array that posix_spawnp expects.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads the one line a child writes to its report fd, waiting up to 10 s.
std::string readReport(int fd) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms poll timeout makes the loop check the deadline again; a timeout or a poll error
    // just goes round again.
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    // A read of 0 (the child closed fd 3 or exited) or an error gives up at once and throws with
    // the partial line.
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  throw std::runtime_error("no report from child (got \"" + line + "\")");
}

std::vector<std::string> currentEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Starts a child that reports one line through fd 3, and returns that line.
std::string startReporting(std::unique_ptr<Child>& child, const std::vector<std::string>& argv) {
  int fds[2];
  // Both ends are close-on-exec so neither leaks into the child; the file action's dup2 onto fd 3
  // makes a copy without that flag, and that copy is what the child keeps.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  try {
    child = std::make_unique<Child>(argv, currentEnv(), ChildOptions{.quiet = true, .reportFd = fds[1], .stderrPath = {}});
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  // The parent drops its write end before reading, so once the child closes its own copy the read
  // sees end of file instead of waiting out the 10 s.
  close(fds[1]);
  std::string line;
  try {
    line = readReport(fds[0]);
  } catch (...) {
    close(fds[0]);
    throw;
  }
  close(fds[0]);
  return line;
}

}  // namespace

// `done` is checked before the deadline, so a zero limit still tests once; Running's Wait(0ms)
// depends on this.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, ChildOptions options) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.reportFd >= 0) posix_spawn_file_actions_adddup2(&fa, options.reportFd, kReportFd);
  if (options.quiet) {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else if (!options.stderrPath.empty()) {
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  auto args = cStrings(argv);
  auto envp = cStrings(env);
  // posix_spawnp looks args[0] up on PATH and returns its error code instead of setting errno,
  // hence strerror(rc).
  const int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

Child::~Child() { Stop(); }

bool Child::Running() { return !Wait(0ms).has_value(); }

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  WaitFor(
      [&] {
        if (status_) return true;
        int st = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs; only a return of pid_ means
        // it was reaped.
        if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
        // A death by signal is stored negated: SIGTERM gives -15, and exit(3) gives 3.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return true;
      },
      limit);
  return status_;
}

void Child::Signal(int sig) {
  if (!status_) kill(pid_, sig);
}

void Child::Stop(std::chrono::milliseconds grace) {
  // Once status_ is set the pid has been reaped and may already belong to another process, so
  // nothing is signalled.
  if (pid_ <= 0 || status_) return;
  kill(pid_, SIGTERM);
  if (Wait(grace)) return;
  kill(pid_, SIGKILL);
  int st = 0;
  // A blocking reap after SIGKILL, so no zombie is left; status_ is set to -SIGKILL without
  // reading st.
  waitpid(pid_, &st, 0);
  status_ = -SIGKILL;
}

VirtualDisplay::VirtualDisplay() {
  // Xvfb's -displayfd writes the number it picked, for example "5", which becomes the name ":5".
  const std::string number =
      startReporting(xvfb_, {"Xvfb", "-displayfd", std::to_string(kReportFd), "-screen", "0", "1280x900x24",
                             "-nolisten", "tcp"});
  name_ = ":" + number;
}

SessionBus::SessionBus(const std::filesystem::path& dir) {
  // A session bus that starts nothing on demand: no <servicedir>.
  const std::filesystem::path config = dir / "session-bus.conf";
  // The temporary ofstream is flushed and closed at the end of this statement, before dbus-daemon
  // is started to read the file.
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  // The daemon prints its listening address to fd 3; that line is the address clients connect
  // with.
  address_ = startReporting(daemon_, {"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                      "--print-address=" + std::to_string(kReportFd)});
}

SessionBus::~SessionBus() {
  if (connection_ != nullptr) {
    // Closed synchronously before the last reference goes, so the bus drops this peer at once.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
}

GDBusConnection* SessionBus::connection() {
  if (connection_ == nullptr) {
    GError* err = nullptr;
    // Created on the first call and reused afterwards; MESSAGE_BUS_CONNECTION makes GIO register
    // with the bus and get a unique name.
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (connection_ == nullptr) {
      std::string msg = err->message;
      g_error_free(err);
      throw std::runtime_error("connect to the test bus: " + msg);
    }
  }
  return connection_;
}

std::array<int, 3> Picture::At(int x, int y) const {
  // Example: with width 850, pixel (2, 1) starts at (1*850 + 2)*3 = 2556.
  const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

long Picture::CountUnlike(std::array<int, 3> colour, int tolerance) const {
  long n = 0;
  // The i + 2 bound leaves out a trailing partial pixel.
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    for (int c = 0; c < 3; ++c) {
      // The break counts a pixel once, however many channels differ.
      if (std::abs(rgb[i + size_t(c)] - colour[size_t(c)]) > tolerance) {
        ++n;
        break;
      }
    }
  }
  return n;
}

long Picture::CountReddish() const {
  long n = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    // (200, 100, 100) counts; (120, 90, 10) does not, because 120 is not above 90 + 40.
    if (rgb[i] > rgb[i + 1] + 40 && rgb[i] > rgb[i + 2] + 40) ++n;
  }
  return n;
}

bool Picture::Save(const std::filesystem::path& file) const {
  std::filesystem::create_directories(file.parent_path());
  // The pixbuf wraps rgb without copying and with no destroy function, so rgb must outlive pb;
  // there is no alpha and each row is width*3 bytes.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                           nullptr, nullptr);
  const bool ok = gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr) != 0;
  g_object_unref(pb);
  return ok;
}

XClient::XClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
  if (dpy_ == nullptr) throw std::runtime_error("cannot open display " + display);
  // A window may go between listing and asking about it; Xlib's default handler would
  // end the test process on the spot, leaving its children behind.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XClient::~XClient() { XCloseDisplay(dpy_); }

std::vector<XWindow> XClient::Windows(const std::string& title, bool viewable) {
  std::vector<XWindow> out;
  ::Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
  unsigned int n = 0;
  // Only direct children of the root are looked at.
  if (XQueryTree(dpy_, root, &root, &parent, &children, &n) == 0) return out;
  const Atom netName = XInternAtom(dpy_, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
  for (unsigned int i = 0; i < n; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    // Up to 1024 32-bit units of a UTF8_STRING title; a window without _NET_WM_NAME keeps an empty
    // name, so it only matches an empty title.
    if (XGetWindowProperty(dpy_, children[i], netName, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data != nullptr) {
      name.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    if (name != title) continue;
    if (viewable && !Viewable(children[i])) continue;
    out.push_back(children[i]);
  }
  if (children != nullptr) XFree(children);
  return out;
}

bool XClient::Viewable(XWindow w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(dpy_, w, &a) != 0 && a.map_state == IsViewable;
}

bool XClient::FixedSize(XWindow w, int width, int height) {
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(dpy_, w, &hints, &supplied) == 0) return false;
  // Both the min and max flags must be present; matching values with a flag missing still answer
  // false.
  return (hints.flags & PMinSize) != 0 && (hints.flags & PMaxSize) != 0 && hints.min_width == width &&
         hints.min_height == height && hints.max_width == width && hints.max_height == height;
}

Rect XClient::Geometry(XWindow w) {
  XWindowAttributes a{};
  // The attributes give the inner size; the window's (0, 0) is translated into root coordinates,
  // so the position is the client area's own.
  XGetWindowAttributes(dpy_, w, &a);
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

void XClient::Close(XWindow w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window, the way a
  // window manager's WM_DELETE_WINDOW reaches the program.
  XSendEvent(dpy_, w, False, NoEventMask, &ev);
  XFlush(dpy_);
}

void XClient::Click(XWindow w, int x, int y) {
  const Rect g = Geometry(w);
  // Screen -1 means the current screen; x and y are absolute root coordinates built from the
  // window's position.
  XTestFakeMotionEvent(dpy_, -1, g.x + x, g.y + y, CurrentTime);
  XSync(dpy_, False);
  // The pause lets the program handle the pointer's arrival before the button press.
  std::this_thread::sleep_for(50ms);
  XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
  XSync(dpy_, False);
}

void XClient::Key(const std::string& keysym) {
  const KeyCode code = XKeysymToKeycode(dpy_, XStringToKeysym(keysym.c_str()));
  XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
  XSync(dpy_, False);
}

Picture XClient::Capture(const Rect& area) {
  Picture p;
  XImage* img =
      XGetImage(dpy_, DefaultRootWindow(dpy_), area.x, area.y, unsigned(area.width), unsigned(area.height), AllPlanes,
                ZPixmap);
  // If the grab fails, for example an area off the screen, the result is an empty Picture with
  // width 0.
  if (img == nullptr) return p;
  p.width = area.width;
  p.height = area.height;
  p.rgb.resize(size_t(area.width) * size_t(area.height) * 3);
  size_t i = 0;
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x < area.width; ++x) {
      const unsigned long px = XGetPixel(img, x, y);
      // The shifts assume 8-bit channels at bits 16, 8 and 0, which fits the 24-bit screen Xvfb is
      // started with.
      p.rgb[i++] = static_cast<unsigned char>((px & img->red_mask) >> 16);
      p.rgb[i++] = static_cast<unsigned char>((px & img->green_mask) >> 8);
      p.rgb[i++] = static_cast<unsigned char>(px & img->blue_mask);
    }
  }
  XDestroyImage(img);
  return p;
}

Picture XClient::CaptureScreen() {
  const Screen* s = DefaultScreenOfDisplay(dpy_);
  return Capture({0, 0, s->width, s->height});
}

}  // namespace kelvarion::testing
