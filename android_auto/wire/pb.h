// Protobuf wire helpers: fields are read and written by number, without generated message classes.
//
// A message is a sequence of fields; each starts with a key varint (field number * 8 + wire type).
// Wire type 0 is a varint, 1 eight bytes, 2 a length varint and that many bytes, 5 four bytes.
// Varints are little-endian groups of 7 bits, at most 10 bytes, values up to 64 bits.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <type_traits>
#include <vector>

namespace vyn {

constexpr uint32_t kPbVarint = 0;
constexpr uint32_t kPbFixed64 = 1;
constexpr uint32_t kPbLen = 2;
constexpr uint32_t kPbFixed32 = 5;

// Value of the first field `field` with wire type 0, read from byte `offset` of the message, as a
// signed 32-bit value (varints are cut to their low 32 bits); -1 when there is none, or when a
// field before it cannot be read (unknown wire type, value past the end).
int32_t pbFirstVarint(const uint8_t* message, size_t length, size_t offset, uint32_t field);
int32_t pbFirstVarint(const std::vector<uint8_t>& message, size_t offset, uint32_t field);

// Reads the varint at `pos` into `value` and advances `pos` past it. False when the bytes end
// first or after 10 bytes without an end (`pos` and `value` are then unspecified).
bool getVarint(const uint8_t* data, size_t length, size_t& pos, uint64_t& value);

// Skips one value of the given wire type at `pos`: varint; 8 bytes; 4 bytes; or a length varint
// (which must fit in 32 bits) and that many bytes. False for other wire types or when the value
// passes the end.
bool skipValue(const uint8_t* data, size_t length, size_t& pos, uint32_t wireType);

// Value of the first field `field` with wire type 0. False when there is none, or when the bytes
// cannot be parsed before it is found.
bool firstVarintField(const uint8_t* data, size_t length, uint64_t field, uint64_t& value);

// One field as forEachField hands it to its reader.
struct PbField {
  uint64_t number = 0;       // key >> 3
  uint32_t wireType = 0;     // key & 7
  uint64_t varint = 0;       // the value of a wire type 0 field, the length of a wire type 2 one
  const uint8_t* data = nullptr;  // wire types 1, 2, 5: the value bytes (inside the message)
  size_t length = 0;         // number of value bytes (8, the length, 4; 0 for a varint)
  size_t start = 0;          // offset of the key in the message
  size_t valueStart = 0;     // offset of the value bytes (after the length varint for type 2)
  size_t end = 0;            // offset just past the field
};

// Reads the field at `pos` and advances past it. False when the key, a varint or a length cannot
// be read, the value passes the end, or the wire type is 3, 4, 6 or 7.
bool readField(const uint8_t* data, size_t length, size_t& pos, PbField& field);

// Walks every field and hands each to `reader(const PbField&)`. A reader that returns bool can end
// the walk early by returning false (the walk then counts as complete). Result false when a field
// cannot be read (see readField), true at the end.
template <typename Reader>
bool forEachField(const uint8_t* data, size_t length, Reader&& reader) {
  size_t pos = 0;
  PbField f;
  while (pos < length) {
    if (!readField(data, length, pos, f)) return false;
    if constexpr (std::is_same_v<decltype(reader(f)), bool>) {
      if (!reader(f)) return true;
    } else {
      reader(f);
    }
  }
  return true;
}

// Writers: they append to the vector.
void putVarint(std::vector<uint8_t>& out, uint64_t value);
void putKey(std::vector<uint8_t>& out, uint64_t field, uint32_t wireType);
// Key (field * 8 + 0) and the value as a varint.
void putVarintField(std::vector<uint8_t>& out, uint64_t field, uint64_t value);
// Key (field * 8 + 2), the length as a varint and the bytes.
void putLen(std::vector<uint8_t>& out, uint64_t field, const uint8_t* bytes, size_t length);
void putLen(std::vector<uint8_t>& out, uint64_t field, const std::vector<uint8_t>& bytes);
void putStr(std::vector<uint8_t>& out, uint64_t field, const std::string& text);

}  // namespace vyn
