// Predicted (P) streams made by x264 at test time, decoded by h264sw_dec and compared picture by
// picture with ffmpeg's decode of the same stream (uncropped, one thread), with output
// reordering off and on; and damaged P streams, which must never crash the decoder and must
// decode exactly again from the next IDR picture.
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
using vyn::test::Bytes;

const std::string kBase = "--profile baseline --preset veryfast --no-deblock";

// Reads the first two ue(v) codes of a slice NAL unit (with its start code): first_mb_in_slice
// and slice_type. False when the unit is too short.
bool sliceStart(const Bytes& nal, uint32_t* firstMb, uint32_t* sliceType) {
  size_t p = 0;
  while (p < nal.size() && nal[p] == 0) ++p;
  p += 2;  // the 01 of the start code and the header byte
  size_t bit = 0;
  auto next = [&](uint32_t* v) {
    int zeros = 0;
    for (;; ++zeros, ++bit) {
      if (p + bit / 8 >= nal.size() || zeros > 31) return false;
      if ((nal[p + bit / 8] >> (7 - bit % 8)) & 1) break;
    }
    ++bit;
    uint32_t x = 1;
    for (int i = 0; i < zeros; ++i, ++bit) {
      if (p + bit / 8 >= nal.size()) return false;
      x = (x << 1) | ((nal[p + bit / 8] >> (7 - bit % 8)) & 1);
    }
    *v = x - 1;
    return true;
  };
  return next(firstMb) && next(sliceType);
}

struct PeerCase {
  const char* name;
  int width;
  int height;
  int frames;
  std::string source;  // empty: the test kit's default
  std::string x264;
  bool nonIdrIntra;  // the stream must hold an I picture that is not IDR
};

// A source panning fast over a larger test picture, right and up, so that new content enters
// at the right and the top edges and vectors point past them.
std::string pan(int w, int h, int frames) {
  return "testsrc2=size=" + std::to_string(w + 24 * frames) + "x" + std::to_string(h + 12 * frames) +
         ":rate=%R,crop=%W:%H:n*24:(" + std::to_string(frames) + "-n)*12";
}

std::vector<PeerCase> peerCases() {
  std::vector<PeerCase> out;
  for (const auto& [w, h] : {std::pair{800, 480}, std::pair{1280, 720}}) {
    // frame_num has 4 bits in these streams (5 with 16 references): more pictures than that
    // between IDR pictures make it wrap.
    out.push_back({"partitions", w, h, 20, "", kBase + " --partitions all --subme 7", false});
    out.push_back({"ref4", w, h, 20, "", kBase + " --ref 4 --keyint 60", false});
    out.push_back({"ref16", w, h, 36, "", kBase + " --ref 16 --keyint 60", false});
    out.push_back({"constrained_intra", w, h, 20, "", kBase + " --constrained-intra", false});
    out.push_back({"scene_cut", w, h, 24, "mandelbrot=size=%Wx%H:rate=%R,negate=enable=gte(n\\,12)",
                   kBase + " --min-keyint 100 --scenecut 40", true});
    out.push_back({"slices", w, h, 20, "", kBase + " --slice-max-mbs 37", false});
    out.push_back({"pan", w, h, 20, pan(w, h, 20), kBase + " --partitions all", false});
  }
  return out;
}

class H264swInterPeer : public testing::TestWithParam<PeerCase> {};

TEST_P(H264swInterPeer, EveryPictureEqualsFfmpeg) {
  const PeerCase& c = GetParam();
  vyn::test::TempDir dir("h264sw-inter");
  const std::string path = dir.file("s.264");
  vyn::test::X264Stream x;
  x.width = c.width;
  x.height = c.height;
  x.frames = c.frames;
  if (!c.source.empty()) x.source = c.source;
  x.x264 = c.x264;
  std::string why;
  ASSERT_TRUE(vyn::test::makeX264Stream(path, x, &why)) << why;
  const std::vector<std::string> ref = vyn::test::ffmpegFrameMd5s(path, "-flags2 +ignorecrop");
  ASSERT_EQ(ref.size(), static_cast<size_t>(c.frames));

  // The stream is what the case is about: P slices, and the non-IDR I picture where asked.
  bool pSlice = false, nonIdrI = false;
  for (const Bytes& nal : vyn::test::splitNals(vyn::test::readBytes(path))) {
    uint32_t firstMb, type;
    if (vyn::test::nalType(nal) != 1 || !sliceStart(nal, &firstMb, &type)) continue;
    pSlice |= type % 5 == 0;
    nonIdrI |= type % 5 == 2;
  }
  EXPECT_TRUE(pSlice);
  if (c.nonIdrIntra) {
    EXPECT_TRUE(nonIdrI);
  }

  for (const char* mode : {"", "--reorder", "--nal --reorder"}) {
    SCOPED_TRACE(mode);
    const DecodeOutput got = decode(path, mode);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.md5s, ref) << got.end;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, H264swInterPeer, testing::ValuesIn(peerCases()),
                         [](const testing::TestParamInfo<PeerCase>& i) {
                           return std::string(i.param.name) + "_" + std::to_string(i.param.width) +
                                  "x" + std::to_string(i.param.height);
                         });

// A P stream of three groups of ten pictures (four slices each); the first two groups are
// damaged, the last one is clean and must decode exactly.
class DamagedPStream : public testing::Test {
 protected:
  void SetUp() override {
    clean_ = dir_.file("clean.264");
    vyn::test::X264Stream x;
    x.width = 352;
    x.height = 288;
    x.frames = 30;
    x.x264 = kBase + " --keyint 10 --min-keyint 10 --slice-max-mbs 100 --partitions all";
    std::string why;
    ASSERT_TRUE(vyn::test::makeX264Stream(clean_, x, &why)) << why;
    ref_ = vyn::test::ffmpegFrameMd5s(clean_, "-flags2 +ignorecrop");
    ASSERT_EQ(ref_.size(), 30u);
    nals_ = vyn::test::splitNals(vyn::test::readBytes(clean_));
    // The first slice of the last IDR picture.
    for (size_t i = 0; i < nals_.size(); ++i) {
      uint32_t firstMb, type;
      if (vyn::test::nalType(nals_[i]) == 5 && sliceStart(nals_[i], &firstMb, &type) && firstMb == 0)
        lastIdr_ = i;
    }
    ASSERT_GT(lastIdr_, 0u);
  }

  std::string write(const Bytes& b, const std::string& name) {
    const std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return path;
  }

  vyn::test::TempDir dir_{"h264sw-inter-damaged"};
  std::string clean_;
  std::vector<std::string> ref_;
  std::vector<Bytes> nals_;
  size_t lastIdr_ = 0;
};

TEST_F(DamagedPStream, RecoversExactlyAtTheNextIdrPicture) {
  const char* kinds[] = {"bit flips", "dropped slices", "truncated slices"};
  for (int seed = 0; seed < 12; ++seed) {
    const int kind = seed % 3;
    SCOPED_TRACE(std::string(kinds[kind]) + " seed " + std::to_string(seed));
    std::mt19937 rng(static_cast<uint32_t>(seed));
    Bytes damaged;
    for (size_t i = 0; i < nals_.size(); ++i) {
      Bytes unit = nals_[i];
      if (vyn::test::nalType(unit) == 1 && i < lastIdr_ && unit.size() > 8 && rng() % 3 == 0) {
        if (kind == 0) {
          for (int k = 0; k < 6; ++k) unit[6 + rng() % (unit.size() - 6)] ^= 1u << (rng() % 8);
        } else if (kind == 1) {
          continue;
        } else {
          unit.resize(6 + rng() % (unit.size() - 6));
        }
      }
      damaged.insert(damaged.end(), unit.begin(), unit.end());
    }
    const std::string path = write(damaged, "damaged" + std::to_string(seed) + ".264");
    for (const char* mode : {"", "--nal", "--reorder"}) {
      SCOPED_TRACE(mode);
      const DecodeOutput got = decode(path, mode);
      EXPECT_EQ(got.status, 0) << got.end;
      EXPECT_FALSE(got.end.empty());
      // The last group (its IDR picture and the nine P pictures after it) is exact.
      ASSERT_GE(got.md5s.size(), 10u) << got.end;
      EXPECT_EQ(std::vector<std::string>(got.md5s.end() - 10, got.md5s.end()),
                std::vector<std::string>(ref_.end() - 10, ref_.end()))
          << got.end;
    }
  }
}

TEST_F(DamagedPStream, StreamCutShortInAPPictureEndsCleanly) {
  const Bytes whole = vyn::test::readBytes(clean_);
  for (size_t cut : {whole.size() / 3, whole.size() / 2 + 7, whole.size() - 5}) {
    SCOPED_TRACE(cut);
    const std::string path =
        write(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)), "cut.264");
    for (const char* mode : {"", "--whole"}) {
      SCOPED_TRACE(mode);
      const DecodeOutput got = decode(path, mode);
      EXPECT_EQ(got.status, 0) << got.end;
      EXPECT_FALSE(got.end.empty());
      ASSERT_FALSE(got.md5s.empty()) << got.end;
      ASSERT_LE(got.md5s.size(), ref_.size());
      // Every picture before the one that was cut is exact.
      const size_t whole_pictures = got.md5s.size() - 1;
      EXPECT_EQ(std::vector<std::string>(got.md5s.begin(), got.md5s.begin() + static_cast<long>(whole_pictures)),
                std::vector<std::string>(ref_.begin(), ref_.begin() + static_cast<long>(whole_pictures)));
    }
  }
}

}  // namespace
