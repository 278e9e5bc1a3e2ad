#include "h264_units.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "h264_streams.h"
#include "temp_dir.h"

namespace {

TEST(H264Units, SplitsConfigurationAndOneAccessUnitPerPicture) {
  // Made by x264 through ffmpeg: Baseline, key frame every 10 pictures, two slices per picture.
  vyn::test::TempDir tmp("vyn-h264");
  const std::string dir = tmp.path();
  std::string file = tmp.file("s.h264");
  const vyn::test::X264Stream made{
      160, 96, 25, 30, "testsrc=size=%Wx%H:rate=%R",
      "--profile baseline --keyint 10 --min-keyint 10 --no-scenecut --slices 2"};
  std::string why;
  ASSERT_TRUE(vyn::test::makeX264Stream(file, made, &why)) << why;
  sim::H264Stream s;
  ASSERT_TRUE(sim::loadH264(file, &s));
  EXPECT_EQ(s.accessUnits.size(), 25u);
  ASSERT_GE(s.config.size(), 8u);
  EXPECT_EQ(s.config[4] & 0x1F, 7);  // SPS first
  int idr = 0;
  for (size_t i = 0; i < s.idr.size(); ++i) idr += s.idr[i];
  EXPECT_EQ(idr, 3);  // pictures 0, 10, 20
  EXPECT_TRUE(s.idr[0]);
  EXPECT_TRUE(s.idr[10]);
  // The pieces put back together with delimiters decode to every picture.
  std::string joined = tmp.file("j.h264");
  FILE* f = fopen(joined.c_str(), "wb");
  fwrite(s.config.data(), 1, s.config.size(), f);
  for (auto& au : s.accessUnits) fwrite(au.data(), 1, au.size(), f);
  fclose(f);
  std::string probe = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                      "stream=nb_read_frames -of csv=p=0 " + joined + " > " + dir + "/n.txt";
  ASSERT_EQ(std::system(probe.c_str()), 0);
  FILE* n = fopen(tmp.file("n.txt").c_str(), "r");
  int frames = 0;
  ASSERT_EQ(fscanf(n, "%d", &frames), 1);
  fclose(n);
  EXPECT_EQ(frames, 25);
}

// A phone whose picture grows and shrinks: three encoder runs one after the other, each with its
// parameter sets, and the encoder repeats them before every key frame (every 4 pictures).
TEST(H264Units, ParameterSetsAreKeptWhereverTheStreamHasThem) {
  vyn::test::TempDir dir("vyn-h264-sizes");
  const struct {
    int w, h, frames;
  } parts[] = {{160, 96, 8}, {320, 240, 6}, {160, 96, 5}};
  vyn::test::Bytes all;
  for (int i = 0; i < 3; ++i) {
    vyn::test::X264Stream x;
    x.width = parts[i].w;
    x.height = parts[i].h;
    x.frames = parts[i].frames;
    x.x264 = "--profile baseline --preset veryfast --keyint 4 --min-keyint 4";
    std::string why, f = dir.file("part" + std::to_string(i) + ".h264");
    ASSERT_TRUE(vyn::test::makeX264Stream(f, x, &why)) << why;
    vyn::test::Bytes b = vyn::test::readBytes(f);
    all.insert(all.end(), b.begin(), b.end());
  }
  sim::H264Stream s;
  ASSERT_TRUE(sim::splitH264(all.data(), all.size(), &s));
  ASSERT_EQ(s.accessUnits.size(), 19u);
  ASSERT_EQ(s.configBefore.size(), 19u);
  // A configuration where the size changes (and at the start), nowhere else.
  for (size_t i = 0; i < 19; ++i)
    EXPECT_EQ(!s.configBefore[i].empty(), i == 0 || i == 8 || i == 14) << "picture " << i;
  EXPECT_EQ(s.configBefore[0], s.config);
  EXPECT_NE(s.configBefore[8], s.config);
  // A repeat of the sets in use stays in band, before its key frame.
  std::vector<vyn::test::Bytes> in_band = vyn::test::splitNals(s.accessUnits[4]);
  ASSERT_GE(in_band.size(), 3u);
  EXPECT_EQ(vyn::test::nalType(in_band[0]), 7);
  EXPECT_EQ(vyn::test::nalType(in_band[1]), 8);
  EXPECT_TRUE(s.idr[4]);
  // Sent the way the phone sends them, the pieces decode to exactly the stream's pictures.
  std::string sent_bytes;
  for (size_t i = 0; i < 19; ++i) {
    sent_bytes.append(s.configBefore[i].begin(), s.configBefore[i].end());
    sent_bytes.append(s.accessUnits[i].begin(), s.accessUnits[i].end());
  }
  std::string sent = dir.file("sent.h264");
  ASSERT_TRUE(vyn::test::writeFile(sent, sent_bytes));
  std::string whole = dir.file("whole.h264");
  ASSERT_TRUE(vyn::test::writeFile(whole, std::string(all.begin(), all.end())));
  std::vector<std::string> want = vyn::test::ffmpegFrameMd5s(whole);
  ASSERT_EQ(want.size(), 19u);
  EXPECT_EQ(vyn::test::ffmpegFrameMd5s(sent), want);
}

TEST(H264Units, RefusesStreamsWithoutParameterSetsOrPictures) {
  const uint8_t only_sps[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e};
  const uint8_t only_slice[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  sim::H264Stream s;
  EXPECT_FALSE(sim::splitH264(only_sps, sizeof only_sps, &s));
  EXPECT_FALSE(sim::splitH264(only_slice, sizeof only_slice, &s));
  EXPECT_FALSE(sim::splitH264(nullptr, 0, &s));
}

}  // namespace
