// SPDX-License-Identifier: Apache-2.0
// A small cancellable context with a deadline, in the manner of a request context: copies share
// one state, so releasing the run context ends every operation that was handed a copy. Any
// thread may cancel a context while others ask whether it is done. Nothing runs in the
// background; operations ask `done()` and `remaining()` before and while they wait, and bound
// their waits (poll, curl) by what remains.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "error/error.h"

// The monotonic clock behind deadlines and idle limits; tests substitute their own.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Blocks on `cv`, whose mutex `lock` holds, until this clock reaches `deadline` (without one,
  // until notified) or `cv` is notified. Like any wait on a condition variable it may return
  // early, so the caller checks again what it waits for.
  virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::optional<TimePoint> deadline) const;
  static const Clock& system();
};

// Deadline arithmetic held to the clock's range instead of overflowing: a deadline too far off to
// be written is the clock's last instant, which no clock reaches, and a difference too large
// either way is the largest of its sign. Every deadline and every time left goes through these.
Clock::TimePoint addSaturating(Clock::TimePoint t, std::chrono::nanoseconds d);
std::chrono::nanoseconds subSaturating(Clock::TimePoint a, Clock::TimePoint b);

// A clock that moves only when told to; advance() wakes the waits that it takes to their deadline.
// The objects that wait on it must not be destroyed while another thread advances it.
class ManualClock : public Clock {
 public:
  ManualClock() = default;
  explicit ManualClock(TimePoint start) : now_(start) {}
  TimePoint now() const override { return now_.load(); }
  void advance(std::chrono::nanoseconds d);
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::optional<TimePoint> deadline) const override;

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
  };
  std::atomic<TimePoint> now_{TimePoint(std::chrono::hours(1))};
  mutable std::mutex waitersMutex_;
  mutable std::vector<Waiter> waiters_;
};

class Context {
 public:
  // A context that never ends.
  static Context background();
  static Context withTimeout(std::chrono::nanoseconds timeout,
                             const Clock& clock = Clock::system());

  // Ends the context; later calls do nothing.
  void cancel() const;
  bool done() const;
  // The reason the context ended: "context deadline exceeded" or "context canceled".
  // Only meaningful once done() is true.
  Error err() const;
  // Time left before the deadline (zero once done), or nullopt for a context without one.
  std::optional<std::chrono::nanoseconds> remaining() const;
  // remaining() as whole milliseconds for poll(): -1 without a deadline, rounded up so that a
  // wait does not wake just before the deadline and spin.
  int pollTimeoutMs() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};
