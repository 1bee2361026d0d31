#include "shell/main_thread.h"

namespace kelvarion::shell {

bool IsMainThread() { return g_main_context_is_owner(g_main_context_default()) != 0; }

void OnMain(std::function<void()> fn) {
  using Task = std::function<void()>;
  // The GLib source owns the task from here and frees it through the destroy notify.
  auto task = std::make_unique<Task>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      task.release(), [](gpointer data) { std::unique_ptr<Task> owned(static_cast<Task*>(data)); });
}

}  // namespace kelvarion::shell
