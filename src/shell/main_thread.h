// The GTK main thread and GObject ownership, for the window's code.
//
// GTK, WebKit, the tray and libnotify are used only on the thread that runs the GLib
// default main context (the GTK main thread). Everything else reaches them through
// OnMain (fire and forget) or OnMainWait (run there and wait for the answer).
// GObjectPtr owns one reference to a GObject and drops it when it goes.
#pragma once

#include <glib-object.h>

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace kelvarion::shell {

template <typename T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

// True on the thread that owns the default main context (the GTK main thread while the
// application runs).
[[nodiscard]] bool IsMainThread();

// Runs `fn` on the GTK main thread: at once when called there, else as soon as the main
// loop gets to it. Never blocks the caller.
void OnMain(std::function<void()> fn);

// Runs `fn` on the GTK main thread and returns its answer. From the main thread it runs
// at once. REQUIRES: the main loop is running (else a caller on another thread waits
// until the process ends).
template <typename F>
auto OnMainWait(F fn) -> std::invoke_result_t<F> {
  using T = std::invoke_result_t<F>;
  if (IsMainThread()) return fn();
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> answer = done->get_future();
  OnMain([fn = std::move(fn), done] {
    if constexpr (std::is_void_v<T>) {
      fn();
      done->set_value();
    } else {
      done->set_value(fn());
    }
  });
  return answer.get();
}

}  // namespace kelvarion::shell
