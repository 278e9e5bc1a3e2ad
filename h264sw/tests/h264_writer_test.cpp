// The test kit's H.264 writer: its codes bit for bit, and a whole stream built from its parameter
// set and slice header builders decoded by ffmpeg into exactly the samples written.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "h264_streams.h"
#include "h264_writer.h"
#include "temp_dir.h"

namespace vyn::test {
namespace {

// Three tests check the writer at growing scale: single codes against literal bit strings,
// escaping and NAL framing against byte lists, and a whole cropped stream that ffmpeg decodes and
// ffprobe describes. The stream test needs no reference file, because sampleOf supplies both the
// samples given to the slice builder and those expected back. It runs external programs, so ffmpeg
// and ffprobe must be on the path.
std::string bitString(const BitWriter& w) {
  std::string s;
  // Bits are read from the top of each byte down. Stopping at bitCount() keeps the unused rest of
  // the last byte out, so ue(1) gives "010" and not eight characters.
  for (uint64_t i = 0; i < w.bitCount(); ++i)
    s += (w.data()[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
  return s;
}

TEST(H264Writer, CodesBitForBit) {
  struct Case {
    const char* what;
    void (*write)(BitWriter&);
    std::string bits;
  };
  // ue(v) writes v + 1 in binary after as many zeros as there are digits behind its leading one: 7
  // gives 1000, hence 0001000. The value 2^32-1 needs 33 digits, which 32-bit arithmetic would
  // lose. se maps -3 to code number 6, and te with range 1 is one inverted bit.
  const Case cases[] = {
      {"ue 0", [](BitWriter& w) { w.ue(0); }, "1"},
      {"ue 1", [](BitWriter& w) { w.ue(1); }, "010"},
      {"ue 2", [](BitWriter& w) { w.ue(2); }, "011"},
      {"ue 7", [](BitWriter& w) { w.ue(7); }, "0001000"},
      {"ue 2^32-2", [](BitWriter& w) { w.ue(0xFFFFFFFEull); },
       std::string(31, '0') + "1" + std::string(31, '1')},
      {"ue 2^32-1", [](BitWriter& w) { w.ue(0xFFFFFFFFull); },
       std::string(32, '0') + "1" + std::string(32, '0')},
      {"se 1", [](BitWriter& w) { w.se(1); }, "010"},
      {"se -1", [](BitWriter& w) { w.se(-1); }, "011"},
      {"se -3", [](BitWriter& w) { w.se(-3); }, "00111"},
      {"te 1 of 1", [](BitWriter& w) { w.te(1, 1); }, "0"},
      {"te 0 of 1", [](BitWriter& w) { w.te(1, 0); }, "1"},
      {"te 2 of 3", [](BitWriter& w) { w.te(3, 2); }, "011"},
      {"u 3 then trailing", [](BitWriter& w) { w.u(3, 5); w.trailingBits(); }, "10110000"},
      {"trailing when aligned", [](BitWriter& w) { w.u(8, 0); w.trailingBits(); },
       "0000000010000000"},
      {"align", [](BitWriter& w) { w.bits("11"); w.alignZero(); }, "11000000"},
  };
  for (const Case& c : cases) {
    BitWriter w;
    c.write(w);
    EXPECT_EQ(bitString(w), c.bits) << c.what;
  }
}

TEST(H264Writer, EmulationPrevention) {
  struct Case {
    Bytes in, out;
  };
  // After two zeros, a byte of 3 or less gets a 3 in front and the zero count restarts, so five
  // zeros need two insertions. A payload ending in zero gets a final 3.
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 3, 0, 3}},
      {{0, 0, 1}, {0, 0, 3, 1}},
      {{0, 0, 3, 0}, {0, 0, 3, 3, 0, 3}},
      {{0, 0, 4}, {0, 0, 4}},
      {{0, 0, 0, 0, 0, 1}, {0, 0, 3, 0, 0, 3, 0, 1}},
      {{1, 0, 2, 0, 0}, {1, 0, 2, 0, 0, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeRbsp(c.in), c.out);
  // The header byte is 3 << 5 | 7 = 0x67.
  EXPECT_EQ(nalUnit(3, 7, {0x42}), (Bytes{0, 0, 0, 1, 0x67, 0x42}));
  EXPECT_EQ(nalUnit(0, 1, {0x42}, false), (Bytes{0, 0, 1, 0x01, 0x42}));
}

uint8_t sampleOf(uint32_t mb, int plane, int i) {
  // The result lies in 1 to 255, so the PCM samples contain no zero byte.
  return static_cast<uint8_t>(1 + (mb * 37 + static_cast<uint32_t>(plane) * 91 +
                                   static_cast<uint32_t>(i) * 13) % 255);
}

// Two pictures of I_PCM macroblocks, in two slices each, with cropping and a VUI; ffmpeg must
// decode exactly the written samples, cropped.
TEST(H264Writer, PcmStreamDecodesToItsSamples) {
  TempDir dir("h264-writer");
  Sps sps;
  sps.pic_width_in_mbs_minus1 = 2;  // 48x32, cropped to 44x30
  sps.pic_height_in_map_units_minus1 = 1;
  sps.frame_cropping_flag = true;
  // Offsets count two luma samples in 4:2:0: 48 - 2 * 2 = 44 and 32 - 1 * 2 = 30.
  sps.frame_crop_right_offset = 2;
  sps.frame_crop_bottom_offset = 1;
  sps.pic_order_cnt_type = 0;
  sps.log2_max_pic_order_cnt_lsb_minus4 = 2;
  sps.vui_parameters_present_flag = true;
  sps.vui.aspect_ratio_info_present_flag = true;
  // 255 means an explicit ratio, so sar_width and sar_height are written; ffprobe must report 4:3.
  sps.vui.aspect_ratio_idc = 255;
  sps.vui.sar_width = 4;
  sps.vui.sar_height = 3;
  sps.vui.timing_info_present_flag = true;
  sps.vui.nal_hrd_parameters_present_flag = true;
  sps.vui.bitstream_restriction_flag = true;
  Pps pps;
  Bytes stream = spsNal(sps);
  Bytes p = ppsNal(pps, sps);
  stream.insert(stream.end(), p.begin(), p.end());
  for (int pic = 0; pic < 2; ++pic) {
    // Four macroblocks, then two, fill the 3 x 2 picture; the first slice ends inside the second
    // row.
    for (uint32_t first : {0u, 4u}) {
      SliceHeader sh;
      sh.nal_unit_type = pic == 0 ? 5 : 1;
      sh.frame_num = static_cast<uint64_t>(pic);
      sh.pic_order_cnt_lsb = static_cast<uint64_t>(2 * pic);
      sh.first_mb_in_slice = first;
      Bytes s = pcmSliceNal(sh, sps, pps, first == 0 ? 4 : 2,
                            [pic](uint32_t mb, int plane, int i) {
                              // Adding 6 per picture gives the second picture different samples,
                              // so a repeated first picture fails.
                              return sampleOf(mb + static_cast<uint32_t>(pic) * 6, plane, i);
                            });
      stream.insert(stream.end(), s.begin(), s.end());
    }
  }
  const std::string in = dir.file("pcm.264"), out = dir.file("pcm.yuv");
  ASSERT_TRUE(writeFile(in, std::string(stream.begin(), stream.end())));
  std::string cmd = "ffmpeg -v error -nostdin -y -threads 1 -i '" + in +
                    "' -f rawvideo -pix_fmt yuv420p '" + out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  Bytes got = readBytes(out);
  Bytes want;
  for (int pic = 0; pic < 2; ++pic)
    for (int plane = 0; plane < 3; ++plane) {
      int w = plane == 0 ? 44 : 22, h = plane == 0 ? 30 : 15, mbs = plane == 0 ? 16 : 8;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // Maps a plane position back to macroblock and sample index: luma (20, 17) is macroblock
          // 4, sample 20.
          uint32_t mb = static_cast<uint32_t>((y / mbs) * 3 + x / mbs);
          want.push_back(sampleOf(mb + static_cast<uint32_t>(pic) * 6, plane,
                                  (y % mbs) * mbs + x % mbs));
        }
    }
  EXPECT_EQ(got, want);

  const std::string probe = dir.file("probe.txt");
  cmd = "ffprobe -v error -show_entries stream=width,height,sample_aspect_ratio -of "
        "default=noprint_wrappers=1 '" + in + "' > '" + probe + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Bytes text = readBytes(probe);
  EXPECT_EQ(std::string(text.begin(), text.end()), "width=44\nheight=30\nsample_aspect_ratio=4:3\n");
}

}  // namespace
}  // namespace vyn::test
