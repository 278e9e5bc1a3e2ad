/*
 * Turns the packets into pixels in one forward pass, then checks the zero tail. On failure the
 * pixels decoded so far stay in the output.
 */
#include "rle32_decode.h"

namespace vyn::sim {

namespace {

// The bytes AA BB 66 11 give 0xAA1166BB.
uint32_t pixelAt(const uint8_t* p) {
  // alpha, blue, green, red
  return (uint32_t{p[0]} << 24) | (uint32_t{p[3]} << 16) | (uint32_t{p[2]} << 8) | p[1];
}

bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

}  // namespace

bool rle32Decode(const uint8_t* data, size_t size, std::vector<uint32_t>* pixels, std::string* why) {
  pixels->clear();
  size_t i = 0;
  // A zero where a packet header is due starts the padding; zeros inside pixels are stepped over
  // with their packet.
  while (i < size && data[i] != 0) {
    const uint8_t h = data[i++];
    if (h & 0x80) {
      const unsigned n = h & 0x7F;
      if (n < 2) return fail(why, "run of " + std::to_string(n) + " at byte " + std::to_string(i - 1));
      if (size - i < 4) return fail(why, "run cut at the end");
      pixels->insert(pixels->end(), n, pixelAt(data + i));
      i += 4;
    } else {
      const size_t n = h;
      // Dividing the bytes left avoids running past the end.
      if ((size - i) / 4 < n) return fail(why, "literal packet cut at the end");
      for (size_t k = 0; k < n; ++k) pixels->push_back(pixelAt(data + i + 4 * k));
      i += 4 * n;
    }
  }
  // One run packet takes 5 bytes, so 3 zeros follow.
  const size_t pad = size - i;
  if (pad < 1 || pad > 8) return fail(why, std::to_string(pad) + " padding bytes");
  for (; i < size; ++i)
    if (data[i] != 0) return fail(why, "padding byte not zero");
  if (size % 8 != 0) return fail(why, "length " + std::to_string(size) + " not a multiple of 8");
  return true;
}

}  // namespace vyn::sim
