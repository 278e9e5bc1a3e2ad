/*
 * Rereads the whole file on each check, so text written before the call counts too.
 */
#include "file_wait.h"

#include "sandbox_runner.h"
#include "wait_until.h"

namespace vyn::test {

bool waitForText(const std::string& path, const std::string& needle, int timeoutMs) {
  return waitUntil([&] { return readFile(path).find(needle) != std::string::npos; }, timeoutMs, 20);
}

}  // namespace vyn::test
