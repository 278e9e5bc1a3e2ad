// Test helpers for the service-discovery tests: a clean environment and expected `protoc
// --decode_raw` texts written as edits of a reference text.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace vyn {
namespace test {

// Unsets every VYN_* variable but the test tree's VYN_SOURCE_DIR and VYN_BUILD_DIR.
void clearVynEnv();

// Sets the "NAME=value" entries (after clearVynEnv, typically).
void setEnv(const std::vector<std::string>& entries);

// One change of a reference text. `channel` >= 0 limits it to the service entry of that channel
// (its top-level "1 { 1: N ... }" block), -1 applies to the whole text. `from` must occur exactly
// once there. With an empty `from` and `to`, the whole entry is removed.
struct Edit {
  int channel;
  std::string from;
  std::string to;
};

// The reference text with the edits applied and `appended` at the end; on a bad edit the result
// names it (so that the comparison fails with a reason).
std::string applyEdits(const std::string& reference, const std::vector<Edit>& edits,
                       const std::string& appended = "");

}  // namespace test
}  // namespace vyn
