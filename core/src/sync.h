#pragma once

// Locks that clang's thread-safety analysis can check (-Wthread-safety in the clang build), and the
// attributes that say what guards shared state. libstdc++'s std::mutex carries no annotations.

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define HARBEK_THREAD_ATTR(x) __attribute__((x))
#else
#define HARBEK_THREAD_ATTR(x)
#endif

#define HARBEK_CAPABILITY(x) HARBEK_THREAD_ATTR(capability(x))
#define HARBEK_SCOPED_CAPABILITY HARBEK_THREAD_ATTR(scoped_lockable)
#define HARBEK_GUARDED_BY(x) HARBEK_THREAD_ATTR(guarded_by(x))
#define HARBEK_PT_GUARDED_BY(x) HARBEK_THREAD_ATTR(pt_guarded_by(x))
#define HARBEK_REQUIRES(...) HARBEK_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define HARBEK_EXCLUDES(...) HARBEK_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define HARBEK_ACQUIRE(...) HARBEK_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define HARBEK_RELEASE(...) HARBEK_THREAD_ATTR(release_capability(__VA_ARGS__))
#define HARBEK_ACQUIRE_SHARED(...) HARBEK_THREAD_ATTR(acquire_shared_capability(__VA_ARGS__))
#define HARBEK_RELEASE_SHARED(...) HARBEK_THREAD_ATTR(release_shared_capability(__VA_ARGS__))
#define HARBEK_REQUIRES_SHARED(...) HARBEK_THREAD_ATTR(requires_shared_capability(__VA_ARGS__))
// The order two locks are taken in when one is held while taking the other.
#define HARBEK_ACQUIRED_BEFORE(...) HARBEK_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define HARBEK_ACQUIRED_AFTER(...) HARBEK_THREAD_ATTR(acquired_after(__VA_ARGS__))
// A function that answers a reference to the named lock, so that annotations elsewhere can name it.
#define HARBEK_RETURN_CAPABILITY(x) HARBEK_THREAD_ATTR(lock_returned(x))
#define HARBEK_NO_THREAD_SAFETY_ANALYSIS HARBEK_THREAD_ATTR(no_thread_safety_analysis)

namespace harbek {

class HARBEK_CAPABILITY("mutex") Mutex {
 public:
  void lock() HARBEK_ACQUIRE() { m_.lock(); }
  void unlock() HARBEK_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// Holds a Mutex for its scope.
class HARBEK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) HARBEK_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() HARBEK_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// Many readers or one writer.
class HARBEK_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() HARBEK_ACQUIRE() { m_.lock(); }
  void unlock() HARBEK_RELEASE() { m_.unlock(); }
  void lock_shared() HARBEK_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() HARBEK_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

}  // namespace harbek
