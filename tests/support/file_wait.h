// Waiting on what a program writes into a file (its log, a simulator's state) with a deadline on
// the monotonic clock, so that a test waits for the event and fails when it does not come.
#pragma once

#include <string>

namespace vyn::test {

// True as soon as the file at `path` holds `needle`; false when it still does not after
// `timeoutMs` (a file that does not exist yet counts as empty).
bool waitForText(const std::string& path, const std::string& needle, int timeoutMs);

}  // namespace vyn::test
