// SPDX-License-Identifier: MIT
// A mutex with clang's thread-safety annotations, so that -Wthread-safety
// checks what each of the engine's locks guards.
#ifndef IRCSCRIPT_SRC_MUTEX_HPP_
#define IRCSCRIPT_SRC_MUTEX_HPP_

#include <mutex>

#if defined(__clang__)
#define IRCSCRIPT_TSA(x) __attribute__((x))
#else
// Other compilers get empty annotations, so the same code builds without the checks.
#define IRCSCRIPT_TSA(x)
#endif

#define CAPABILITY(x) IRCSCRIPT_TSA(capability(x))
#define SCOPED_CAPABILITY IRCSCRIPT_TSA(scoped_lockable)
#define GUARDED_BY(x) IRCSCRIPT_TSA(guarded_by(x))
#define ACQUIRE(...) IRCSCRIPT_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) IRCSCRIPT_TSA(release_capability(__VA_ARGS__))
#define REQUIRES(...) IRCSCRIPT_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) IRCSCRIPT_TSA(locks_excluded(__VA_ARGS__))

namespace ircscript::internal {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  // Locking through the std::mutex returned here bypasses the annotations, so the analysis does
  // not track that hold.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  // Locks in the constructor and unlocks in the destructor, so the analysis treats `m` as held
  // until the scope ends.
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  // A copy would unlock the same mutex a second time.
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  // Only a reference is kept, so the Mutex must outlive the lock.
  Mutex& m_;
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_MUTEX_HPP_
