/*
 * Reads and appends protobuf fields directly on byte buffers. On the reading side getVarint and
 * skipValue do the bounds checks; readField combines them into one PbField, firstVarintField walks
 * a message with it, and pbFirstVarint walks with the two lower calls alone. The writers rest on
 * putVarint, and a field goes out key first, then value. Nothing is kept between calls: progress
 * lives in the position argument or in the vector being extended.
 */
#include "pb.h"

namespace vyn {

namespace {

// Varint cut to its low 32 bits; false past the end or after 10 bytes without an end.
bool getVarint32(const uint8_t* data, size_t length, size_t& pos, uint32_t& value) {
  uint64_t v = 0;
  if (!getVarint(data, length, pos, v)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

bool getVarint(const uint8_t* data, size_t length, size_t& pos, uint64_t& value) {
  uint64_t v = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (data == nullptr || pos >= length) return false;
    uint8_t b = data[pos++];
    if (i < 9) {
      // Lowest group first: 96 01 gives 0x16 + (1 << 7) = 150. The cast comes before the shift
      // because the shift reaches 56 bits.
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    } else {
      v |= static_cast<uint64_t>(b & 0x01) << 63;  // the 10th byte holds the top bit only
    }
    if ((b & 0x80) == 0) {
      value = v;
      return true;
    }
  }
  return false;
}

bool skipValue(const uint8_t* data, size_t length, size_t& pos, uint32_t wireType) {
  size_t n = 0;
  switch (wireType) {
    case kPbVarint: {
      uint64_t v;
      return getVarint(data, length, pos, v);
    }
    case kPbFixed64:
      n = 8;
      break;
    case kPbFixed32:
      n = 4;
      break;
    case kPbLen: {
      uint64_t len;
      if (!getVarint(data, length, pos, len)) return false;
      if (len > 0xFFFFFFFFull) return false;
      n = static_cast<size_t>(len);
      break;
    }
    default:
      return false;
  }
  // Checking pos first keeps length - pos from wrapping; the sum pos + n could overflow for a
  // large n.
  if (pos > length || n > length - pos) return false;
  pos += n;
  return true;
}

bool readField(const uint8_t* data, size_t length, size_t& pos, PbField& f) {
  // Works on a copy, so pos still points at the key when a read fails; f may be partly filled by
  // then.
  size_t p = pos;
  uint64_t key;
  if (!getVarint(data, length, p, key)) return false;
  f = PbField();
  f.start = pos;
  f.number = key >> 3;
  f.wireType = static_cast<uint32_t>(key & 7);
  switch (f.wireType) {
    case kPbVarint:
      f.valueStart = p;
      if (!getVarint(data, length, p, f.varint)) return false;
      break;
    case kPbLen: {
      // The length is read here for its value and the start of the bytes, then again by skipValue,
      // which checks the end and moves p there. For 1A 03 61 62 63 at 0, lenPos is 2, p ends at 5
      // and f.length is 3.
      size_t lenPos = p;
      if (!getVarint(data, length, lenPos, f.varint)) return false;
      f.valueStart = lenPos;
      if (!skipValue(data, length, p, kPbLen)) return false;
      f.length = p - lenPos;
      f.data = data + lenPos;
      break;
    }
    case kPbFixed64:
    case kPbFixed32:
      f.valueStart = p;
      if (!skipValue(data, length, p, f.wireType)) return false;
      f.length = p - f.valueStart;
      f.data = data + f.valueStart;
      break;
    default:
      return false;
  }
  f.end = p;
  pos = p;
  return true;
}

int32_t pbFirstVarint(const uint8_t* message, size_t length, size_t offset, uint32_t field) {
  if (message == nullptr) return -1;
  size_t pos = offset;
  while (pos < length) {
    uint32_t key;
    if (!getVarint32(message, length, pos, key)) return -1;
    uint32_t wt = key & 7;
    if (wt == kPbVarint) {
      uint32_t v;
      if (!getVarint32(message, length, pos, v)) return -1;
      if ((key >> 3) == field) return static_cast<int32_t>(v);
      continue;
    }
    if (!skipValue(message, length, pos, wt)) return -1;
  }
  return -1;
}

int32_t pbFirstVarint(const std::vector<uint8_t>& message, size_t offset, uint32_t field) {
  return pbFirstVarint(message.data(), message.size(), offset, field);
}

// value is written only on a match; a field with the same number but another wire type is walked
// over.
bool firstVarintField(const uint8_t* data, size_t length, uint64_t field, uint64_t& value) {
  size_t pos = 0;
  PbField f;
  while (pos < length) {
    if (!readField(data, length, pos, f)) return false;
    if (f.wireType == kPbVarint && f.number == field) {
      value = f.varint;
      return true;
    }
  }
  return false;
}

void putVarint(std::vector<uint8_t>& out, uint64_t value) {
  // 150 leaves as 96 01. Zero skips the loop and still takes one byte.
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void putKey(std::vector<uint8_t>& out, uint64_t field, uint32_t wireType) {
  putVarint(out, (field << 3) | (wireType & 7));
}

void putVarintField(std::vector<uint8_t>& out, uint64_t field, uint64_t value) {
  putKey(out, field, kPbVarint);
  putVarint(out, value);
}

void putLen(std::vector<uint8_t>& out, uint64_t field, const uint8_t* bytes, size_t length) {
  putKey(out, field, kPbLen);
  putVarint(out, length);
  // An empty value still gets its key and a zero length, and bytes may then be null. Otherwise
  // bytes must not point into out, since the insert may reallocate it.
  if (length > 0) out.insert(out.end(), bytes, bytes + length);
}

void putLen(std::vector<uint8_t>& out, uint64_t field, const std::vector<uint8_t>& bytes) {
  putLen(out, field, bytes.data(), bytes.size());
}

void putStr(std::vector<uint8_t>& out, uint64_t field, const std::string& text) {
  putLen(out, field, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace vyn
