// Lost and failing slices of x264 streams, decoded in process: a picture per access unit with
// the count of concealed macroblocks, and the whole-picture cases (a P picture whose slice data
// all fail is its reference, an I picture failing at its first macroblock is grey).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "h264_streams.h"
#include "h264sw_decoder.h"
#include "temp_dir.h"

namespace {

using vyn::test::Bytes;

struct Picture {
  Bytes samples;
  uint32_t errMbs;
};

// Feeds NAL units one by one as the presenter does, then a delimiter; every output picture.
std::vector<Picture> decodeUnits(const std::vector<Bytes>& units) {
  std::vector<Picture> out;
  h264swStorage* s = h264swAlloc();
  EXPECT_EQ(h264swInit(s, 1), 0u);
  auto drain = [&] {
    uint32_t id, idr, err;
    while (uint8_t* p = h264swNextOutputPicture(s, &id, &idr, &err)) {
      const size_t size = size_t{h264swPicWidth(s)} * h264swPicHeight(s) * 384;
      out.push_back({Bytes(p, p + size), err});
    }
  };
  std::vector<Bytes> all = units;
  all.push_back({0, 0, 0, 1, 9, 0xF0});
  for (Bytes& u : all) {
    uint8_t* p = u.data();
    uint32_t left = static_cast<uint32_t>(u.size());
    for (int guard = 0; left > 0 && guard < 100; ++guard) {
      uint32_t read = 0;
      const h264swResult rc = h264swDecode(s, p, left, 0, &read);
      if (rc == H264SW_PICTURE_READY) drain();
      if (read == 0 && rc != H264SW_PICTURE_READY && rc != H264SW_HEADERS_READY) break;
      p += read;
      left -= read;
    }
  }
  h264swShutdown(s);
  h264swFree(s);
  return out;
}

std::vector<Bytes> x264Units(const std::string& dir, int w, int h, int frames,
                             const std::string& opts) {
  const std::string path = dir + "/s.264";
  vyn::test::X264Stream x;
  x.width = w;
  x.height = h;
  x.frames = frames;
  x.x264 = opts;
  std::string why;
  EXPECT_TRUE(vyn::test::makeX264Stream(path, x, &why)) << why;
  return vyn::test::splitNals(vyn::test::readBytes(path));
}

bool isSlice(const Bytes& u) {
  const int t = vyn::test::nalType(u);
  return t == 1 || t == 5;
}

// first_mb_in_slice: the first ue(v) after the NAL header.
uint32_t firstMb(const Bytes& u) {
  size_t i = 0;
  while (u[i] == 0) ++i;
  i += 2;  // the start code's 1 and the header
  uint64_t bits = 0;
  for (int k = 0; k < 8; ++k) bits = bits << 8 | (i + k < u.size() ? u[i + k] : 0);
  int zeros = 0;
  while (!(bits & (uint64_t{1} << (63 - zeros)))) ++zeros;
  const uint64_t v = (bits >> (63 - 2 * zeros)) & ((uint64_t{1} << (zeros + 1)) - 1);
  return static_cast<uint32_t>(v - 1);
}

TEST(H264swLoss, EverySeventhSliceDroppedGivesAPicturePerAccessUnitWithTheLostCount) {
  vyn::test::TempDir dir("h264sw-loss");
  const uint32_t mbs = 22 * 18;
  const std::vector<Bytes> units =
      x264Units(dir.path(), 352, 288, 20, "--profile baseline --preset veryfast --slices 4");
  std::vector<Bytes> kept;
  std::vector<uint32_t> lost;  // per picture
  struct Slice {
    uint32_t first;
    bool dropped;
  };
  std::vector<std::vector<Slice>> pictures;
  size_t sliceIndex = 0;
  for (const Bytes& u : units) {
    if (!isSlice(u)) {
      kept.push_back(u);
      continue;
    }
    const uint32_t first = firstMb(u);
    if (first == 0) pictures.emplace_back();
    ASSERT_FALSE(pictures.empty());
    const bool drop = sliceIndex++ % 7 == 6;
    pictures.back().push_back({first, drop});
    if (!drop) kept.push_back(u);
  }
  ASSERT_EQ(pictures.size(), 20u);
  for (const auto& p : pictures) {
    uint32_t n = 0;
    for (size_t i = 0; i < p.size(); ++i)
      if (p[i].dropped) n += (i + 1 < p.size() ? p[i + 1].first : mbs) - p[i].first;
    lost.push_back(n);
  }
  const std::vector<Picture> got = decodeUnits(kept);
  ASSERT_EQ(got.size(), 20u);
  uint32_t damaged = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].errMbs, lost[i]) << "picture " << i;
    damaged += lost[i] ? 1 : 0;
  }
  EXPECT_GE(damaged, 8u);
}

// Cuts the slice of picture `target` shorter and shorter from its end until its header is the
// first thing that parses: the first length at which all `pictures` are output.
std::vector<Picture> failAtFirstMacroblock(std::vector<Bytes> units, size_t target,
                                           size_t pictures) {
  size_t index = 0, at = 0;
  for (size_t i = 0; i < units.size(); ++i)
    if (isSlice(units[i]) && index++ == target) at = i;
  const Bytes whole = units[at];
  for (size_t len = 6; len < whole.size(); ++len) {
    units[at] = Bytes(whole.begin(), whole.begin() + static_cast<long>(len));
    std::vector<Picture> got = decodeUnits(units);
    if (got.size() == pictures) return got;
  }
  ADD_FAILURE() << "the slice header never parsed";
  return {};
}

TEST(H264swLoss, PPictureWhoseSliceDataAllFailIsAnUndeblockedCopyOfItsReference) {
  vyn::test::TempDir dir("h264sw-loss-p");
  const std::vector<Bytes> units =
      x264Units(dir.path(), 176, 144, 8, "--profile baseline --preset veryfast --ref 1");
  const std::vector<Picture> clean = decodeUnits(units);
  ASSERT_EQ(clean.size(), 8u);
  const std::vector<Picture> got = failAtFirstMacroblock(units, 4, 8);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[4].errMbs, 99u);
  EXPECT_TRUE(got[4].samples == clean[3].samples) << "not an exact copy of reference 0";
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(got[i].samples == clean[i].samples) << i;
}

TEST(H264swLoss, IPictureFailingAtItsFirstMacroblockIsGrey) {
  vyn::test::TempDir dir("h264sw-loss-i");
  const std::vector<Bytes> units =
      x264Units(dir.path(), 176, 144, 4, "--profile baseline --preset veryfast --keyint 1");
  const std::vector<Picture> got = failAtFirstMacroblock(units, 2, 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].errMbs, 99u);
  EXPECT_EQ(got[2].samples, Bytes(99 * 384, 128));
  EXPECT_EQ(got[3].errMbs, 0u);
}

}  // namespace
