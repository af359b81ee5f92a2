// Windows helpers shared by every subsystem: handle ownership, SRW lock guards
// and the char16_t <-> wchar_t edge.
#pragma once
#include <windows.h>

#include <utility>

#include "support/scope_exit.h"

namespace tarnwick {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

inline wchar_t* as_wide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }
inline const wchar_t* as_wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
inline char16_t* as_u16(wchar_t* text) { return reinterpret_cast<char16_t*>(text); }
inline const char16_t* as_u16(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }

// One owner per kind of handle; the policy says what "none" is and how to close.
template <typename Policy>
class UniqueHandle {
 public:
  using Type = typename Policy::Type;
  UniqueHandle() = default;
  explicit UniqueHandle(Type handle) : handle_(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  Type get() const { return handle_; }
  Type* put() {
    reset();
    return &handle_;
  }
  explicit operator bool() const { return Policy::valid(handle_); }
  Type release() { return std::exchange(handle_, Policy::none()); }
  void reset(Type handle = Policy::none()) {
    if (Policy::valid(handle_)) Policy::close(handle_);
    handle_ = handle;
  }

 private:
  Type handle_ = Policy::none();
};

struct KernelHandlePolicy {  // null means none
  using Type = HANDLE;
  static Type none() { return nullptr; }
  [[nodiscard]] static bool valid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Type h) { CloseHandle(h); }
};
struct FileHandlePolicy {  // INVALID_HANDLE_VALUE means none
  using Type = HANDLE;
  static Type none() { return INVALID_HANDLE_VALUE; }
  [[nodiscard]] static bool valid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Type h) { CloseHandle(h); }
};
struct FindHandlePolicy {
  using Type = HANDLE;
  static Type none() { return INVALID_HANDLE_VALUE; }
  [[nodiscard]] static bool valid(Type h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  static void close(Type h) { FindClose(h); }
};
struct ModulePolicy {
  using Type = HMODULE;
  static Type none() { return nullptr; }
  [[nodiscard]] static bool valid(Type h) { return h != nullptr; }
  static void close(Type h) { FreeLibrary(h); }
};
struct GlobalMemoryPolicy {
  using Type = HGLOBAL;
  static Type none() { return nullptr; }
  [[nodiscard]] static bool valid(Type h) { return h != nullptr; }
  static void close(Type h) { GlobalFree(h); }
};
// Closing stops the timer and waits for its running callbacks first.
struct ThreadpoolTimerPolicy {
  using Type = PTP_TIMER;
  static Type none() { return nullptr; }
  [[nodiscard]] static bool valid(Type h) { return h != nullptr; }
  static void close(Type h) {
    SetThreadpoolTimer(h, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(h, TRUE);
    CloseThreadpoolTimer(h);
  }
};

using UniqueKernelHandle = UniqueHandle<KernelHandlePolicy>;
using UniqueFileHandle = UniqueHandle<FileHandlePolicy>;
using UniqueFindHandle = UniqueHandle<FindHandlePolicy>;
using UniqueModule = UniqueHandle<ModulePolicy>;
using UniqueGlobal = UniqueHandle<GlobalMemoryPolicy>;
using UniqueThreadpoolTimer = UniqueHandle<ThreadpoolTimerPolicy>;

class ExclusiveLock {
 public:
  explicit ExclusiveLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~ExclusiveLock() { ReleaseSRWLockExclusive(&lock_); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  SRWLOCK& lock_;
};

class SharedLock {
 public:
  explicit SharedLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockShared(&lock_); }
  ~SharedLock() { ReleaseSRWLockShared(&lock_); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SRWLOCK& lock_;
};

}  // namespace tarnwick
