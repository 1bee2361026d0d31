/*
 * Opens the named shared library once under std::call_once, keeping either its handle or the error
 * text, and resolves functions from it by name.
 */
#include "base/lazy_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdlib>

#include "base/log.h"

namespace kelvarion::base {

Status LazyLibrary::Load() {
  std::call_once(once_, [this] {
    // RTLD_NODELETE: the functions handed out stay valid for the life of the process.
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      error_ = fmt::format("load {}: {}", soname_, why != nullptr ? why : "unknown error");
    }
  });
  if (handle_ == nullptr) return Fail(error_);
  return Ok();
}

void* LazyLibrary::Symbol(const char* name) {
  void* p = handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
  if (p == nullptr) {
    // LogFatal only writes the line, so abort is what ends the program. A Load that was skipped or
    // failed also ends up here.
    LogFatal("{}: no function {} (a library of another version?)", soname_, name);
    std::abort();
  }
  return p;
}

}  // namespace kelvarion::base
