#include "pkg/http/memory.h"

#include <malloc.h>

#include <atomic>

namespace fv::http {

bool LimitAllocatorArenas() { return mallopt(M_ARENA_MAX, kAllocatorArenas) == 1; }

bool ReleaseFreeMemory() { return malloc_trim(0) == 1; }

std::chrono::steady_clock::duration ReleaseWhenQuiet() {
  using Clock = std::chrono::steady_clock;
  static std::atomic<Clock::rep> last{0};  // of the last release, in clock ticks; 0: none yet
  auto now = Clock::now().time_since_epoch();
  auto prev = Clock::duration(last.load(std::memory_order_relaxed));
  if (prev.count() != 0 && now - prev < kReleaseEvery) return kReleaseEvery - (now - prev);
  // One loop releases; another that falls quiet at the same moment finds it done.
  auto expected = prev.count();
  if (!last.compare_exchange_strong(expected, now.count(), std::memory_order_relaxed)) return kReleaseEvery;
  ReleaseFreeMemory();
  return Clock::duration::zero();
}

}  // namespace fv::http
