// Owners for what the host opens, so that every way out of a command closes it.
// (The host shares no code with the plug-in it tests, only the interface
// declarations, so it does not use the plug-in's own owners.)
#pragma once
#include <windows.h>

#include <utility>

namespace wfx_host {

// Owns one value and closes it with Traits::close when it goes, unless it is
// empty (Traits::valid says which values are open).
template <typename Traits>
class Unique {
 public:
  using Type = typename Traits::Type;

  Unique() = default;
  explicit Unique(Type value) : value_(value) {}
  Unique(Unique&& other) noexcept : value_(other.release()) {}
  Unique& operator=(Unique&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Unique() { reset(); }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;

  Type get() const { return value_; }
  explicit operator bool() const { return Traits::valid(value_); }
  void reset(Type value = Type{}) {
    if (Traits::valid(value_)) Traits::close(value_);
    value_ = value;
  }
  // Gives the value up without closing it.
  Type release() { return std::exchange(value_, Type{}); }

 private:
  Type value_{};
};

struct HandleTraits {
  using Type = HANDLE;
  // Files and snapshots fail with INVALID_HANDLE_VALUE, the others with null.
  static bool valid(HANDLE handle) { return handle && handle != INVALID_HANDLE_VALUE; }
  static void close(HANDLE handle) { CloseHandle(handle); }
};

struct LibraryTraits {
  using Type = HMODULE;
  static bool valid(HMODULE module) { return module != nullptr; }
  static void close(HMODULE module) { FreeLibrary(module); }
};

template <typename T>
struct LocalTraits {
  using Type = T*;
  static bool valid(T* memory) { return memory != nullptr; }
  static void close(T* memory) { LocalFree(memory); }
};

using Handle = Unique<HandleTraits>;
using Library = Unique<LibraryTraits>;
template <typename T>
using LocalMemory = Unique<LocalTraits<T>>;

}  // namespace wfx_host
