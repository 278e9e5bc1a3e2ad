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

TEST(H264Units, RefusesStreamsWithoutParameterSetsOrPictures) {
  const uint8_t only_sps[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e};
  const uint8_t only_slice[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  sim::H264Stream s;
  EXPECT_FALSE(sim::splitH264(only_sps, sizeof only_sps, &s));
  EXPECT_FALSE(sim::splitH264(only_slice, sizeof only_slice, &s));
  EXPECT_FALSE(sim::splitH264(nullptr, 0, &s));
}

}  // namespace
