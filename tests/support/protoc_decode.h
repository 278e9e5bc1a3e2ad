// Test helper: protobuf bytes as `protoc --decode_raw` prints them (an independent decoder).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vyn {
namespace test {

// The text protoc prints, or "<protoc failed: ...>" when it could not be run or refused the bytes.
std::string protocDecodeRaw(const std::vector<uint8_t>& bytes);

}  // namespace test
}  // namespace vyn
