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

std::vector<Edit> operator+(std::vector<Edit> a, const std::vector<Edit>& b);

// The reference text: protoc's decoding of the template with the identity of a car of no known
// brand, before any patcher.
std::string goldenReference();

// Edits of the reference for what the patchers do. Channel 6 video configuration: density in
// fields 5 and 9, margins in field 11's field 1; channel 7 touch height.
std::vector<Edit> density(int dpi);
std::vector<Edit> margins(int top, int bottom, int left, int right);
std::vector<Edit> touch(int h);
extern const std::vector<Edit> kDrop9;        // channel 9 dropped
extern const std::vector<Edit> kRetype8;      // channel 8 retyped to system audio
extern const std::vector<Edit> kGuidance48k;  // channel 8 offers 48 kHz only
extern const std::vector<Edit> kGuidance16k;  // channel 8 offers 16 kHz only
extern const std::string kChannel16;          // the added system-audio sink
// What the default car (1280x480, no brand) gets from the video and touch patchers.
extern const std::vector<Edit> kVideoDefault;

}  // namespace test
}  // namespace vyn
