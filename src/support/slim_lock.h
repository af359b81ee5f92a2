// A slim reader/writer lock for portable code, with its guards: Windows' SRW
// lock in the plug-in (slim_lock_win.cpp), std::shared_mutex in native builds.
#pragma once
#ifndef _WIN32
#include <shared_mutex>
#endif

namespace tarnwick {

class SlimLock {
 public:
  SlimLock() = default;
  SlimLock(const SlimLock&) = delete;
  SlimLock& operator=(const SlimLock&) = delete;

#ifdef _WIN32
  void lock() noexcept;
  [[nodiscard]] bool try_lock() noexcept;
  void unlock() noexcept;
  void lock_shared() noexcept;
  void unlock_shared() noexcept;

 private:
  void* state_ = nullptr;  // an SRWLOCK: one pointer, all zero when free
#else
  void lock() noexcept { mutex_.lock(); }
  [[nodiscard]] bool try_lock() noexcept { return mutex_.try_lock(); }
  void unlock() noexcept { mutex_.unlock(); }
  void lock_shared() noexcept { mutex_.lock_shared(); }
  void unlock_shared() noexcept { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
#endif
};

class ExclusiveGuard {
 public:
  explicit ExclusiveGuard(SlimLock& lock) noexcept : lock_(lock) { lock_.lock(); }
  ~ExclusiveGuard() { lock_.unlock(); }
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

 private:
  SlimLock& lock_;
};

class SharedGuard {
 public:
  explicit SharedGuard(SlimLock& lock) noexcept : lock_(lock) { lock_.lock_shared(); }
  ~SharedGuard() { lock_.unlock_shared(); }
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;

 private:
  SlimLock& lock_;
};

}  // namespace tarnwick
