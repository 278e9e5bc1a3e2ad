// The PNG writer's fixed parts, the logo file's size check and the icon cache under two threads.
// The whole /info list, its icon pictures and PNGs are read by a Python iPhone in
// info_peer_test.cpp.
#include "cp_info.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "cp_util.h"

namespace {

std::string bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

TEST(InfoPng, ChunksAndStoredBlock) {
  uint8_t chunk[12];
  EXPECT_EQ(png_chunk(0, chunk, "IEND", nullptr, 0), 12u);
  EXPECT_EQ(bytes(chunk, 12), std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12));

  std::vector<uint8_t> rgba(kIconRgbaBytes);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  size_t n = 0;
  uint8_t* png = png_encode(rgba.data(), &n);
  ASSERT_NE(png, nullptr);
  ASSERT_EQ(n, static_cast<size_t>(kPngBytes));
  EXPECT_EQ(bytes(png, 16), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
  EXPECT_EQ(bytes(png + 16, 13), std::string("\0\0\0\x78\0\0\0\x78\x08\x06\0\0\0", 13));
  // IDAT: length 57731, then zlib's header and the stored block's head (final, LEN, NLEN).
  EXPECT_EQ(get32(png + 33), 57731u);
  EXPECT_EQ(bytes(png + 37, 11), std::string("IDAT\x78\x01\x01\x78\xE1\x87\x1E", 11));
  // Row 1 starts with its filter byte 0 and the pixels as they are.
  const uint8_t* raw = png + 37 + 4 + 7;
  EXPECT_EQ(raw[0], 0);
  EXPECT_EQ(raw[481], 0);
  EXPECT_EQ(bytes(raw + 482, 480), bytes(rgba.data() + 480, 480));
  EXPECT_EQ(bytes(png + n - 12, 12), bytes(chunk, 12));
  free(png);
}

TEST(InfoLogo, RowsCheckedInSixtyFourBits) {
  // 32 x 256 pixels with a stride of 2^24: 8 + 256 x 2^24 is 8 in 32 bits.
  std::vector<uint8_t> file(72, 0);
  put16le(file.data(), 32);
  put16le(file.data() + 2, 256);
  put32le(file.data() + 4, 1u << 24);
  std::vector<uint8_t> rgba(kIconRgbaBytes);
  EXPECT_EQ(round_logo("wrap", file.data(), file.size(), rgba.data()), 0);
  // The same header with the rows there is usable; all black is a dark box of 32 x 32.
  std::vector<uint8_t> whole(8 + 32 * 64, 0);
  put16le(whole.data(), 32);
  put16le(whole.data() + 2, 32);
  put32le(whole.data() + 4, 64);
  testing::internal::CaptureStdout();
  EXPECT_EQ(round_logo("black", whole.data(), whole.size(), rgba.data()), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "airplay: the car's logo from black (32x32, its circle 32 px across at 16,16) as "
                "a 120x120 icon"),
            std::string::npos);
  EXPECT_EQ(rgba[(60 * 120 + 60) * 4 + 3], 255);  // the middle: all 16 points
  EXPECT_EQ(rgba[3], 0);                          // the corner: none
  EXPECT_EQ(round_logo("short", whole.data(), whole.size() - 1, rgba.data()), 0);
}

TEST(InfoCache, TwoSessionsAtOnceGetOneIcon) {
  testing::internal::CaptureStdout();
  std::string icon[2];
  std::thread t[2];
  for (int k = 0; k < 2; ++k)
    t[k] = std::thread([k, &icon] {
      bp_node* info = info_plist();
      const bp_node* icons = bp_get(info, "oemIcons");
      const bp_node* data = icons && icons->count == 1 ? bp_get(icons->items[0], "imageData") : nullptr;
      if (data) icon[k] = bytes(data->blob, data->count);
      bp_free(info);
    });
  for (std::thread& th : t) th.join();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(icon[0].size(), static_cast<size_t>(kPngBytes));
  EXPECT_EQ(icon[0], icon[1]);
}

}  // namespace
