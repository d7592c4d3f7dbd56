// SPDX-License-Identifier: MIT
// A mutex with clang's thread-safety annotations, so that -Wthread-safety
// checks what each of the plugin's locks guards.
#ifndef IRCSCRIPT_PLUGINS_WEECHAT_MUTEX_HPP_
#define IRCSCRIPT_PLUGINS_WEECHAT_MUTEX_HPP_

#include <mutex>

#if defined(__clang__)
// Under clang each annotation macro below expands to the matching thread-safety attribute; other
// compilers get nothing, so the same declarations build everywhere.
#define IRCSCRIPT_WEECHAT_TSA(x) __attribute__((x))
#else
#define IRCSCRIPT_WEECHAT_TSA(x)
#endif

#define WEECHAT_CAPABILITY(x) IRCSCRIPT_WEECHAT_TSA(capability(x))
#define WEECHAT_SCOPED_CAPABILITY IRCSCRIPT_WEECHAT_TSA(scoped_lockable)
#define WEECHAT_GUARDED_BY(x) IRCSCRIPT_WEECHAT_TSA(guarded_by(x))
#define WEECHAT_ACQUIRE(...) IRCSCRIPT_WEECHAT_TSA(acquire_capability(__VA_ARGS__))
#define WEECHAT_RELEASE(...) IRCSCRIPT_WEECHAT_TSA(release_capability(__VA_ARGS__))

namespace ircscript::weechat {

// Wrapping std::mutex in a class named as a capability lets -Wthread-safety track it; lock and
// unlock are marked as taking and giving it back.
class WEECHAT_CAPABILITY("mutex") Mutex {
 public:
  void lock() WEECHAT_ACQUIRE() { m_.lock(); }
  void unlock() WEECHAT_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// The scope holds the lock from construction to destruction. Copying is deleted so the mutex is
// unlocked once. The referenced Mutex must outlive the lock.
class WEECHAT_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) WEECHAT_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() WEECHAT_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace ircscript::weechat

#endif  // IRCSCRIPT_PLUGINS_WEECHAT_MUTEX_HPP_
