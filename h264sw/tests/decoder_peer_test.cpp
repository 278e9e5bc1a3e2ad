// Intra streams made by x264 at test time, decoded by h264sw_dec and compared picture by picture
// with ffmpeg's decode of the same stream (uncropped).
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dec_runner.h"
#include "h264_streams.h"
#include "temp_dir.h"

namespace {

using h264sw_test::decode;
using h264sw_test::DecodeOutput;

struct StreamCase {
  const char* name;
  int width;
  int height;
  int frames;
  std::string x264;
};

// Each case made by x264 and decoded in each feeding mode: every picture's MD5 equals ffmpeg's
// (uncropped). `results`: the decoder's end line must also carry its result counts.
template <size_t N>
void expectEqualToFfmpeg(const StreamCase (&cases)[N], const char* dirName,
                         const std::vector<const char*>& modes, bool results = false) {
  vyn::test::TempDir dir(dirName);
  int n = 0;
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("s" + std::to_string(n++) + ".264");
    vyn::test::X264Stream x;
    x.width = c.width;
    x.height = c.height;
    x.frames = c.frames;
    x.x264 = c.x264;
    std::string why;
    if (!vyn::test::makeX264Stream(path, x, &why)) {
      ADD_FAILURE() << why;
      continue;
    }
    const std::vector<std::string> ref = vyn::test::ffmpegFrameMd5s(path, "-flags2 +ignorecrop");
    ASSERT_EQ(ref.size(), static_cast<size_t>(c.frames));
    for (const char* mode : modes) {
      SCOPED_TRACE(mode);
      DecodeOutput got = decode(path, mode);
      EXPECT_EQ(got.status, 0);
      EXPECT_EQ(got.md5s, ref) << got.end;
      if (results) {
        EXPECT_NE(got.end.find("results="), std::string::npos);
      }
    }
  }
}

TEST(H264swDecoderPeer, IntraStreamsEqualFfmpegPictureByPicture) {
  const std::string base = "--profile baseline --preset veryfast --keyint 1 --no-deblock";
  const StreamCase cases[] = {
      {"qcif", 176, 144, 4, base},
      {"wvga", 800, 480, 2, base},
      {"cropped", 854, 478, 2, base},
      {"full hd", 1920, 1080, 1, base},
      {"four slices", 176, 144, 3, base + " --slices 4"},
      {"37 macroblocks a slice", 176, 144, 3, base + " --slice-max-mbs 37"},
      {"16x16 only", 176, 144, 3, base + " --partitions none"},
      {"qp 10", 176, 144, 2, base + " --qp 10"},
      {"qp 51", 176, 144, 2, base + " --qp 51"},
      {"chroma qp offset", 176, 144, 3, base + " --qp 30 --chroma-qp-offset 6"},
      {"negative chroma qp offset", 176, 144, 3, base + " --qp 40 --chroma-qp-offset -10"},
  };
  expectEqualToFfmpeg(cases, "h264sw-dec", {"", "--nal", "--whole"});
}

// The same with the loop filter on (x264's default deblocking and its offsets).
TEST(H264swDecoderPeer, DeblockedIntraStreamsEqualFfmpegPictureByPicture) {
  const std::string base = "--profile baseline --preset veryfast --keyint 1";
  const StreamCase cases[] = {
      {"wvga", 800, 480, 2, base},
      {"720p", 1280, 720, 1, base},
      {"cropped", 854, 478, 2, base},
      {"full hd four slices", 1920, 1080, 1, base + " --slices 4"},
      {"offsets -3", 176, 144, 3, base + " --deblock -3:-3"},
      {"offsets 3", 176, 144, 3, base + " --deblock 3:3"},
      {"offsets 6 at qp 51", 176, 144, 2, base + " --qp 51 --deblock 6:6"},
      {"offsets -6 at qp 20", 176, 144, 2, base + " --qp 20 --deblock -6:-6"},
      {"mixed offsets", 352, 288, 2, base + " --qp 25 --deblock 2:-2"},
      {"chroma qp offset", 176, 144, 2, base + " --qp 30 --chroma-qp-offset 6"},
      {"negative chroma qp offset, three slices", 176, 144, 2,
       base + " --qp 40 --chroma-qp-offset -10 --slices 3"},
  };
  expectEqualToFfmpeg(cases, "h264sw-dec-deblock", {""});
}

// P pictures with x264's default loop filter (and its offsets, slices, intra refresh, several
// references).
TEST(H264swDecoderPeer, DeblockedInterStreamsEqualFfmpegPictureByPicture) {
  const std::string base = "--profile baseline --preset veryfast --keyint 30";
  const StreamCase cases[] = {
      {"wvga", 800, 480, 8, base},
      {"720p", 1280, 720, 5, base},
      {"cropped", 854, 478, 6, base},
      {"full hd four slices", 1920, 1080, 3, base + " --slices 4"},
      {"offsets -3", 352, 288, 12, base + " --deblock -3:-3"},
      {"offsets 3", 352, 288, 12, base + " --deblock 3:3"},
      {"intra refresh", 352, 288, 40, "--profile baseline --preset veryfast --intra-refresh --keyint 20"},
      {"four references, all partitions", 352, 288, 15,
       "--profile baseline --preset medium --ref 4 --partitions all --keyint 30"},
  };
  expectEqualToFfmpeg(cases, "h264sw-dec-inter", {"", "--nal"}, true);
}

// An 800x480 stream followed by a 1280x720 one: the second sequence is reported with
// H264SW_HEADERS_READY (one per sequence) and every picture of both is exact. (The ffmpeg
// program scales every picture of a joined file to the first size: the reference is each part's
// own decoding, the second beginning with its IDR picture.)
TEST(H264swDecoderPeer, StreamOfTwoSizesIsExactThroughTheNewSequence) {
  vyn::test::TempDir dir("h264sw-dec-sizes");
  vyn::test::Bytes joined;
  std::vector<std::string> ref;
  const int sizes[2][2] = {{800, 480}, {1280, 720}};
  for (int i = 0; i < 2; ++i) {
    const std::string part = dir.file("part" + std::to_string(i) + ".264");
    vyn::test::X264Stream x;
    x.width = sizes[i][0];
    x.height = sizes[i][1];
    x.frames = 5;
    std::string why;
    ASSERT_TRUE(vyn::test::makeX264Stream(part, x, &why)) << why;
    const vyn::test::Bytes b = vyn::test::readBytes(part);
    joined.insert(joined.end(), b.begin(), b.end());
    const std::vector<std::string> r = vyn::test::ffmpegFrameMd5s(part, "-flags2 +ignorecrop");
    ASSERT_EQ(r.size(), 5u);
    ref.insert(ref.end(), r.begin(), r.end());
  }
  const std::string path = dir.file("joined.264");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(joined.data()), static_cast<std::streamsize>(joined.size()));
  for (const char* mode : {"", "--nal", "--whole"}) {
    SCOPED_TRACE(mode);
    DecodeOutput got = decode(path, mode);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.md5s, ref) << got.end;
    // Results: consumed, pictures, headers, errors...: two sequences, no errors.
    unsigned counts[6] = {};
    ASSERT_EQ(std::sscanf(got.end.c_str(), "end results=%u,%u,%u,%u,%u,%u", &counts[0], &counts[1],
                          &counts[2], &counts[3], &counts[4], &counts[5]),
              6)
        << got.end;
    EXPECT_EQ(counts[2], 2u) << got.end;
    EXPECT_EQ(counts[3] + counts[4] + counts[5], 0u) << got.end;
  }
}

// Pictures 1 to N-2 of an intra stream damaged (truncated slices, flipped bits); the last
// picture is clean and must decode exactly, and every call must return.
TEST(H264swDecoderPeer, DamagedIntraStreamsRecoverAtTheNextCleanPicture) {
  vyn::test::TempDir dir("h264sw-dec-damaged");
  const std::string clean = dir.file("clean.264");
  vyn::test::X264Stream x;
  x.frames = 4;
  x.x264 = "--profile baseline --preset veryfast --keyint 1 --no-deblock --slices 2";
  std::string why;
  ASSERT_TRUE(vyn::test::makeX264Stream(clean, x, &why)) << why;
  const std::vector<std::string> ref = vyn::test::ffmpegFrameMd5s(clean, "-flags2 +ignorecrop");
  ASSERT_EQ(ref.size(), 4u);
  const std::vector<vyn::test::Bytes> nals = vyn::test::splitNals(vyn::test::readBytes(clean));
  // The slices of the last picture: from the last IDR slice with first_mb_in_slice 0 on
  // (the first slice byte after the header starts with a one bit for address 0).
  size_t lastPicture = 0;
  for (size_t i = 0; i < nals.size(); ++i) {
    if (vyn::test::nalType(nals[i]) != 5) continue;
    size_t h = 0;
    while (nals[i][h] == 0) ++h;
    if (nals[i][h + 2] & 0x80) lastPicture = i;
  }
  ASSERT_GT(lastPicture, 0u);
  for (int seed = 0; seed < 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(static_cast<uint32_t>(seed));
    vyn::test::Bytes damaged;
    for (size_t i = 0; i < nals.size(); ++i) {
      vyn::test::Bytes unit = nals[i];
      const int type = vyn::test::nalType(unit);
      if ((type == 1 || type == 5) && i < lastPicture && i > 3) {
        if (seed % 2 == 0) {
          unit.resize(6 + rng() % (unit.size() - 6));  // truncated
        } else {
          for (int k = 0; k < 8; ++k) unit[6 + rng() % (unit.size() - 6)] ^= 1u << (rng() % 8);
        }
      }
      damaged.insert(damaged.end(), unit.begin(), unit.end());
    }
    const std::string path = dir.file("damaged" + std::to_string(seed) + ".264");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
    for (const char* mode : {"", "--nal", "--whole"}) {
      SCOPED_TRACE(mode);
      DecodeOutput got = decode(path, mode);
      EXPECT_EQ(got.status, 0) << got.end;
      ASSERT_FALSE(got.md5s.empty()) << got.end;
      EXPECT_EQ(got.md5s.back(), ref.back()) << got.end;
      EXPECT_FALSE(got.end.empty());
    }
  }
}

}  // namespace
