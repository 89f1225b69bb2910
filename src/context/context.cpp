#include "context/context.h"

#include <climits>

namespace {

class SystemClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& Clock::system() {
  static const SystemClock clock;
  return clock;
}

struct Context::State {
  const Clock* clock = nullptr;
  std::optional<Clock::TimePoint> deadline;
  bool canceled = false;
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withTimeout(std::chrono::nanoseconds timeout, const Clock& clock) {
  auto state = std::make_shared<State>();
  state->clock = &clock;
  state->deadline = clock.now() + timeout;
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
  auto left = *state_->deadline - state_->clock->now();
  return left > left.zero() ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                            : std::chrono::nanoseconds(0);
}

int Context::pollTimeoutMs() const {
  auto left = remaining();
  if (!left) return -1;
  auto ms = (left->count() + 999'999) / 1'000'000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}
