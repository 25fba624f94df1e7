#pragma once

// Giving memory back after a burst: the allocator keeps what it freed in its arenas and
// returns none of it by itself.

#include <chrono>

namespace fv::http {

// kAllocatorArenas caps the allocator's arenas (by default eight per core). Each arena keeps
// the top of its heap, up to the trim threshold, and that is out of reach of
// ReleaseFreeMemory: after a burst of 2,000 waiting requests the default's 120 arenas on 15
// cores held 54 MiB, 16 of them 23 MiB, against 17 MiB before the burst. The per-thread
// caches serve most small allocations without taking an arena's lock, so 16 shared arenas
// cost the event loops and the blocking pool little waiting.
inline constexpr int kAllocatorArenas = 16;

// LimitAllocatorArenas sets kAllocatorArenas; it holds only for arenas made after it, so main
// calls it before any thread starts. False when the allocator refuses the setting.
bool LimitAllocatorArenas();

// ReleaseFreeMemory hands the allocator's free pages back to the system. It cannot fail; it
// gives whether any pages were returned.
bool ReleaseFreeMemory();

// kReleaseEvery spaces the releases the event loops ask for when they fall quiet: a release
// walks every arena under its lock, which is cheap once but not on every closed connection.
inline constexpr std::chrono::seconds kReleaseEvery{5};

// kLateRelease is when a loop that fell quiet releases memory once more: after the outside
// client has closed a burst's idle connections (5 s after its last call).
inline constexpr std::chrono::seconds kLateRelease{12};

// ReleaseWhenQuiet is called by an event loop that has no connection left. It releases
// memory now when the last release is kReleaseEvery ago, else gives how long to wait before
// asking again (zero: released now).
std::chrono::steady_clock::duration ReleaseWhenQuiet();

}  // namespace fv::http
