#include "file_wait.h"

#include <time.h>

#include "sandbox_runner.h"

namespace vyn::test {

namespace {
int64_t monoMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

bool waitForText(const std::string& path, const std::string& needle, int timeoutMs) {
  const int64_t end = monoMs() + timeoutMs;
  for (;;) {
    if (readFile(path).find(needle) != std::string::npos) return true;
    if (monoMs() >= end) return false;
    const timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace vyn::test
