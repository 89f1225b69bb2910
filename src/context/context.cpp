// SPDX-License-Identifier: Apache-2.0
#include "context/context.h"

#include <climits>
#include <cstdint>
#include <type_traits>

namespace {

class SystemClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

void Clock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                      std::optional<TimePoint> deadline) const {
  if (deadline) {
    // Real time stands in for this clock's: a clock that runs faster only wakes the waiter early.
    // An absolute time, since the library's wait_for would add a far deadline to its own clock
    // unchecked.
    cv.wait_until(lock,
                  addSaturating(std::chrono::steady_clock::now(), subSaturating(*deadline, now())));
  } else {
    cv.wait(lock);
  }
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  now_.store(addSaturating(now_.load(), d));
  std::vector<Waiter> waiters;
  {
    std::lock_guard guard(waitersMutex_);
    waiters = waiters_;
  }
  for (const Waiter& w : waiters) {
    // A waiter holds its mutex from the moment it registers until it sleeps on its condition
    // variable, so taking that mutex here means it either sees the new time or gets the notice.
    { std::lock_guard guard(*w.mutex); }
    w.cv->notify_all();
  }
}

void ManualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            std::optional<TimePoint> deadline) const {
  Waiter self{lock.mutex(), &cv};
  {
    std::lock_guard guard(waitersMutex_);
    waiters_.push_back(self);
  }
  // Registered before the time is read: an advance() that this read misses will notify.
  if (!deadline || now() < *deadline) cv.wait(lock);
  std::lock_guard guard(waitersMutex_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->mutex == self.mutex && it->cv == self.cv) {
      waiters_.erase(it);
      break;
    }
  }
}

Clock::TimePoint addSaturating(Clock::TimePoint t, std::chrono::nanoseconds d) {
  static_assert(std::is_same_v<Clock::TimePoint::duration, std::chrono::nanoseconds>);
  int64_t sum;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d.count() > 0 ? Clock::TimePoint::max() : Clock::TimePoint::min();
  }
  return Clock::TimePoint(std::chrono::nanoseconds(sum));
}

std::chrono::nanoseconds subSaturating(Clock::TimePoint a, Clock::TimePoint b) {
  int64_t difference;
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(),
                             &difference)) {
    return a > b ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
  }
  return std::chrono::nanoseconds(difference);
}

const Clock& Clock::system() {
  static const SystemClock clock;
  return clock;
}

struct Context::State {
  const Clock* clock = nullptr;
  std::optional<Clock::TimePoint> deadline;
  std::atomic<bool> canceled = false;
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withTimeout(std::chrono::nanoseconds timeout, const Clock& clock) {
  auto state = std::make_shared<State>();
  state->clock = &clock;
  state->deadline = addSaturating(clock.now(), timeout);
  return Context(std::move(state));
}

void Context::cancel() const { state_->canceled = true; }

bool Context::done() const {
  if (state_->canceled) return true;
  return state_->deadline && state_->clock->now() >= *state_->deadline;
}

Error Context::err() const {
  if (state_->canceled) return Error("context canceled", ErrorKind::kCanceled);
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

std::optional<std::chrono::nanoseconds> Context::remaining() const {
  if (state_->canceled) return std::chrono::nanoseconds(0);
  if (!state_->deadline) return std::nullopt;
  auto left = subSaturating(*state_->deadline, state_->clock->now());
  return left > left.zero() ? left : std::chrono::nanoseconds(0);
}

int Context::pollTimeoutMs() const {
  auto left = remaining();
  if (!left) return -1;
  // Rounded up without adding first: the time left may be as large as the type holds.
  auto ms = left->count() / 1'000'000 + (left->count() % 1'000'000 != 0 ? 1 : 0);
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}
