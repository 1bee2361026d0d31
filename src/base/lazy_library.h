// Shared libraries opened when first needed rather than when the program starts.
//
// The network library (libcurl) and the archive library (libarchive) bring some twenty
// other libraries with them, and only a transfer or an unpacking uses them: loaded at
// start, every `kelvarion --version` or `kelvarion ls` would map and relocate them all for
// nothing. A file that calls such a library declares the functions it calls as
// LazyFunction objects named like the library's own, so its calls read as usual and the
// library is opened (dlopen) by the first one.
//
//   base::LazyLibrary& libcurl() { static base::LazyLibrary lib("libcurl.so.4"); return lib; }
//   constinit base::LazyFunction<decltype(::curl_easy_init)> curl_easy_init{libcurl,
//   "curl_easy_init"};
//
// The work's entry point calls Load() first and fails with its error when the library is
// missing; a function missing from a library that did load ends the program, as the
// dynamic linker itself would. Thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "base/error.h"

namespace kelvarion::base {

class LazyLibrary {
 public:
  explicit LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // Opens the library the first time; every call gives that first outcome. Fails with
  // "load <soname>: <reason>".
  [[nodiscard]] Status Load();
  // The address of the function `name`. REQUIRES: Load() succeeded.
  [[nodiscard]] void* Symbol(const char* name);

 private:
  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

template <typename Signature>
class LazyFunction;

// A function of fixed arity.
template <typename R, typename... A>
class LazyFunction<R(A...)> {
 public:
  constexpr LazyFunction(LazyLibrary& (*library)(), const char* name)
      : library_(library), name_(name) {}
  R operator()(A... a) { return reinterpret_cast<R (*)(A...)>(address())(a...); }

 private:
  void* address() {
    void* p = address_.load(std::memory_order_acquire);
    if (p == nullptr) address_.store(p = library_().Symbol(name_), std::memory_order_release);
    return p;
  }
  LazyLibrary& (*library_)();
  const char* name_;
  std::atomic<void*> address_{nullptr};
};

// A function with a variable argument list (curl_easy_setopt): the arguments after the
// fixed ones are passed on as the caller gives them, with C's promotions.
template <typename R, typename... A>
class LazyFunction<R(A..., ...)> {
 public:
  constexpr LazyFunction(LazyLibrary& (*library)(), const char* name)
      : library_(library), name_(name) {}
  template <typename... V>
  R operator()(A... a, V... v) {
    return reinterpret_cast<R (*)(A..., ...)>(address())(a..., v...);
  }

 private:
  void* address() {
    void* p = address_.load(std::memory_order_acquire);
    if (p == nullptr) address_.store(p = library_().Symbol(name_), std::memory_order_release);
    return p;
  }
  LazyLibrary& (*library_)();
  const char* name_;
  std::atomic<void*> address_{nullptr};
};

}  // namespace kelvarion::base
