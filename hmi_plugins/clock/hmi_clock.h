// The plug-ins' one clock module: every time they read and every wait goes through it, so that a
// second build of each plug-in can run on the test host's virtual clock instead
// (hmi_clock_host.cpp in place of hmi_clock.cpp).
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>

namespace vyn::hmi {

int64_t monoMs();   // monotonic milliseconds
int64_t wallMs();   // wall-clock milliseconds since 1970

// Waits, with `lock` held on entry and on return, until monoMs() reaches `deadline_ms` or `stop`
// is true; whoever sets `stop` does so under the lock and notifies `cv`. True when the deadline came.
bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline_ms,
               const bool& stop);

// A thread that is going to wait for a deadline with waitUntil is announced (under a token of the
// caller's, such as the thread object) on the thread that starts it, before it starts; when it has
// done what it does at the deadline, or gave the wait up, it calls waitDone with the same token.
// The system's clock needs neither; the test host's virtual clock stops at the deadline until
// waitDone, so that the waiter acts at its own time.
void announceWait(const void* token, int64_t deadline_ms);
void waitDone(const void* token);

}  // namespace vyn::hmi
