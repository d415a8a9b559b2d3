// A value that one mutex guards, reachable only while that mutex is held:
// lock() hands out a Locked, through which alone the value is read or
// changed, and which can wait on a condition variable with the mutex. So the
// compiler, not a comment, says which fields the lock guards. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace vrk::base {

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  ~Guarded() = default;

  // The value with the mutex held until the Locked ends.
  class Locked {
   public:
    T& operator*() const { return value_; }
    T* operator->() const { return &value_; }

    // Waits on `ready` until `done(value)` holds, the mutex let go meanwhile.
    template <class Done>
    void wait(std::condition_variable& ready, Done done) {
      ready.wait(lock_, [&] { return done(value_); });
    }
    // The same, giving up at `deadline`: whether `done` holds.
    template <class Clock, class Duration, class Done>
    bool wait_until(std::condition_variable& ready, const std::chrono::time_point<Clock, Duration>& deadline,
                    Done done) {
      return ready.wait_until(lock_, deadline, [&] { return done(value_); });
    }

   private:
    friend class Guarded;
    Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  Locked lock() { return Locked(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace vrk::base
