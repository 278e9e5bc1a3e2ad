// Test helpers: the RBSP of a NAL unit made by the test kit's writer, held in a buffer of exactly
// its size (so that AddressSanitizer sees any read past it), and a bit reader over it.
#pragma once

#include <memory>
#include <vector>

#include "h264_writer.h"
#include "h264sw_stream.h"

namespace h264sw_test {

using vyn::test::Bytes;

// Removes the start code, the header byte and the emulation-prevention bytes of one NAL unit.
inline Bytes unescapeNal(const Bytes& nal) {
  size_t p = 0;
  while (p < nal.size() && nal[p] == 0) ++p;
  p += 2;  // the 01 of the start code and the header byte
  Bytes out;
  int zeros = 0;
  for (; p < nal.size(); ++p) {
    if (zeros >= 2 && nal[p] == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(nal[p]);
    zeros = nal[p] == 0 ? zeros + 1 : 0;
  }
  return out;
}

// A payload in a heap block of its exact size, with a reader over it.
class Payload {
 public:
  explicit Payload(const Bytes& b) : size_(b.size()), data_(new uint8_t[b.empty() ? 1 : b.size()]) {
    std::copy(b.begin(), b.end(), data_.get());
    h264swInitBitReader(&reader, data_.get(), static_cast<uint32_t>(size_));
  }
  h264swBitReader reader;

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> data_;
};

}  // namespace h264sw_test
