// The decoder interface on streams made by the test kit's writer: pictures that the flush before
// a new sequence queues with reordering on, a redundant slice next to its primary slice, and the
// operations the system itself does not call (cropping, aspect ratio, packed-pixel outputs).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "h264_writer.h"
#include "h264sw_decoder.h"

namespace {

using vyn::test::BitWriter;
using vyn::test::Bytes;

struct Decoder {
  h264swStorage* s = h264swAlloc();
  explicit Decoder(uint32_t noReordering = 1) { EXPECT_EQ(h264swInit(s, noReordering), 0u); }
  ~Decoder() {
    h264swShutdown(s);
    h264swFree(s);
  }
  // Feeds the buffer the way the presenter does, taking pictures after each picture-ready;
  // returns the first luma sample of every picture taken.
  std::vector<int> feed(Bytes b, bool take = true) {
    std::vector<int> out;
    uint8_t* p = b.data();
    uint32_t len = static_cast<uint32_t>(b.size());
    for (int guard = 0; len > 0 && guard < 1000; ++guard) {
      uint32_t read = 0;
      const h264swResult rc = h264swDecode(s, p, len, 0, &read);
      if (rc == H264SW_PICTURE_READY && take) {
        uint32_t id, idr, err;
        while (uint8_t* pic = h264swNextOutputPicture(s, &id, &idr, &err)) out.push_back(pic[0]);
      }
      if (read == 0 && rc != H264SW_HEADERS_READY && rc != H264SW_PICTURE_READY) break;
      p += read;
      len -= read;
    }
    return out;
  }
};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes aud() { return {0, 0, 0, 1, 9, 0xF0}; }

// A sequence of one-macroblock pictures, picture order count type 0, one reference frame.
vyn::test::Sps oneMacroblockSequence() {
  vyn::test::Sps sps;
  sps.pic_width_in_mbs_minus1 = 0;
  sps.pic_height_in_map_units_minus1 = 0;
  sps.pic_order_cnt_type = 0;
  sps.max_num_ref_frames = 1;
  return sps;
}

// A whole picture of I_PCM macroblocks whose samples are all `value`, loop filter off.
Bytes pcmPicture(int type, uint32_t frameNum, uint32_t lsb, const vyn::test::Sps& sps,
                 const vyn::test::Pps& pps, uint8_t value) {
  vyn::test::SliceHeader sh;
  sh.nal_unit_type = type;
  sh.frame_num = frameNum;
  sh.pic_order_cnt_lsb = lsb;
  sh.pic_parameter_set_id = pps.pic_parameter_set_id;
  sh.disable_deblocking_filter_idc = 1;
  const uint64_t mbs = (sps.pic_width_in_mbs_minus1 + 1) * (sps.pic_height_in_map_units_minus1 + 1);
  return vyn::test::pcmSliceNal(sh, sps, pps, static_cast<uint32_t>(mbs),
                                [value](uint32_t, int, int) { return value; });
}

// With reordering on, pictures wait in the buffer; an IDR picture of a second sequence of the
// same size (no_output_of_prior_pics_flag 0) flushes them before its activation resets the
// buffer: every one of them is handed out, in order, before the new picture.
TEST(H264swInterface, PicturesTheFlushQueuesBeforeANewSequenceAreHandedOut) {
  const vyn::test::Sps sps = oneMacroblockSequence();
  vyn::test::Sps sps1 = sps;
  sps1.seq_parameter_set_id = 1;
  vyn::test::Pps pps, pps1;
  pps1.pic_parameter_set_id = 1;
  pps1.seq_parameter_set_id = 1;
  for (uint32_t reorder : {0u, 1u}) {
    SCOPED_TRACE(reorder ? "decoding order" : "reordering on");
    Decoder d(reorder);
    std::vector<int> got;
    for (const Bytes& b :
         {cat({vyn::test::spsNal(sps), vyn::test::ppsNal(pps, sps)}),
          pcmPicture(5, 0, 0, sps, pps, 10), pcmPicture(1, 1, 4, sps, pps, 20),
          pcmPicture(1, 2, 2, sps, pps, 30),
          cat({vyn::test::spsNal(sps1), vyn::test::ppsNal(pps1, sps1)}),
          pcmPicture(5, 0, 0, sps1, pps1, 40), aud()}) {
      for (int v : d.feed(b)) got.push_back(v);
    }
    h264swFlushBuffer(d.s);
    uint32_t id, idr, err;
    while (uint8_t* pic = h264swNextOutputPicture(d.s, &id, &idr, &err)) got.push_back(pic[0]);
    // By picture order count the third picture (lsb 2) comes before the second (lsb 4).
    EXPECT_EQ(got, reorder ? std::vector<int>({10, 20, 30, 40}) : std::vector<int>({10, 30, 20, 40}));
  }
}

// With reordering on, three pictures of a one-macroblock sequence wait in the buffer when a second
// sequence begins. Only pictures of the sizes now active may be handed out: the flush before the
// new sequence runs when its sizes equal those the buffer holds, whether its SPS has a new id or
// overwrites the one in use, and never otherwise. Every byte of every picture handed out is read
// with the sizes the decoder reports at that moment, by each output.
TEST(H264swInterface, OnlyPicturesOfTheActiveSizesAreHandedOutAcrossANewSequence) {
  const vyn::test::Sps first = oneMacroblockSequence();
  struct Case {
    const char* name;
    uint32_t id;           // of the second SPS (and of its PPS)
    uint32_t widthMbs;     // of the second sequence, height 1
    uint32_t maxRefFrames;
    std::vector<uint32_t> pictures;  // picture ids handed out, in order
  };
  const Case cases[] = {
      {"new id, same sizes", 1, 1, 1, {10, 30, 20, 40}},
      {"same id, same sizes, other content", 0, 1, 2, {10, 30, 20, 40}},
      {"same id, twice as wide", 0, 2, 1, {40}},
      {"new id, twice as wide", 1, 2, 1, {40}},
  };
  enum Output { kPlanar, kRgba, kBgra, kYCbCrA };
  for (const Case& c : cases) {
    vyn::test::Sps second = first;
    second.seq_parameter_set_id = c.id;
    second.pic_width_in_mbs_minus1 = c.widthMbs - 1;
    second.max_num_ref_frames = c.maxRefFrames;
    vyn::test::Pps pps, pps2;
    pps2.pic_parameter_set_id = c.id;
    pps2.seq_parameter_set_id = c.id;
    // Each unit with the picture id its picture gets.
    const std::vector<std::pair<Bytes, uint32_t>> units = {
        {cat({vyn::test::spsNal(first), vyn::test::ppsNal(pps, first)}), 0},
        {pcmPicture(5, 0, 0, first, pps, 10), 10},
        {pcmPicture(1, 1, 4, first, pps, 20), 20},
        {pcmPicture(1, 2, 2, first, pps, 30), 30},
        {cat({vyn::test::spsNal(second), vyn::test::ppsNal(pps2, second)}), 0},
        {pcmPicture(5, 0, 0, second, pps2, 40), 40},
        {aud(), 0}};
    for (Output out : {kPlanar, kRgba, kBgra, kYCbCrA}) {
      SCOPED_TRACE(std::string(c.name) + ", output " + std::to_string(out));
      Decoder d(0);
      std::vector<uint32_t> got;
      uint32_t sum = 0;
      auto take = [&] {
        uint32_t id, idr, err;
        for (;;) {
          uint8_t* p = out == kPlanar ? h264swNextOutputPicture(d.s, &id, &idr, &err)
                       : out == kRgba ? h264swNextOutputPictureRGBA(d.s, &id, &idr, &err)
                       : out == kBgra ? h264swNextOutputPictureBGRA(d.s, &id, &idr, &err)
                                      : h264swNextOutputPictureYCbCrA(d.s, &id, &idr, &err);
          if (!p) return;
          got.push_back(id);
          const size_t size = size_t{h264swPicWidth(d.s)} * h264swPicHeight(d.s) *
                              (out == kPlanar ? 384 : 1024);
          for (size_t i = 0; i < size; ++i) sum += p[i];
        }
      };
      for (const auto& [unit, picId] : units) {
        Bytes b = unit;
        uint8_t* p = b.data();
        uint32_t len = static_cast<uint32_t>(b.size());
        for (int guard = 0; len > 0 && guard < 100; ++guard) {
          uint32_t read = 0;
          const h264swResult rc = h264swDecode(d.s, p, len, picId, &read);
          ASSERT_LE(rc, H264SW_HEADERS_READY);
          if (rc == H264SW_PICTURE_READY) take();
          p += read;
          len -= read;
        }
        ASSERT_EQ(len, 0u);
      }
      h264swFlushBuffer(d.s);
      take();
      EXPECT_EQ(got, c.pictures);
      EXPECT_NE(sum, 0u);
    }
  }
}

// Macroblock 0 arrives in its primary slice (I_PCM, no loop filter), macroblock 1's primary slice
// is lost, and a redundant slice with both (Intra 16x16, QP 40, loop filter on) fills the gap:
// macroblock 0 keeps its primary samples and state, macroblock 1 takes the redundant one's.
TEST(H264swInterface, RedundantSliceLeavesThePrimarySlicesMacroblocks) {
  vyn::test::Sps sps;
  sps.pic_width_in_mbs_minus1 = 1;
  sps.pic_height_in_map_units_minus1 = 0;
  vyn::test::Pps pps;
  pps.redundant_pic_cnt_present_flag = true;
  vyn::test::SliceHeader primary;
  primary.disable_deblocking_filter_idc = 1;
  const Bytes first = vyn::test::pcmSliceNal(primary, sps, pps, 1, [](uint32_t, int, int) {
    return uint8_t{90};
  });
  vyn::test::SliceHeader redundant;
  redundant.redundant_pic_cnt = 1;
  redundant.slice_qp_delta = 14;  // QP 40
  redundant.disable_deblocking_filter_idc = 0;
  redundant.slice_alpha_c0_offset_div2 = 3;
  BitWriter w;
  vyn::test::writeSliceHeader(w, redundant, sps, pps);
  for (int mb = 0; mb < 2; ++mb) {
    w.ue(3);    // I_16x16_2_0_0: DC prediction, no coded blocks
    w.ue(0);    // chroma DC prediction
    w.se(0);    // mb_qp_delta
    w.bits("1");  // the DC block: no coefficients (nC 0)
  }
  w.trailingBits();
  const Bytes second = vyn::test::nalUnit(redundant.nal_ref_idc, redundant.nal_unit_type, w.data());

  Decoder d;
  std::vector<int> pics =
      d.feed(cat({vyn::test::spsNal(sps), vyn::test::ppsNal(pps, sps), first, second, aud()}));
  ASSERT_EQ(pics, std::vector<int>({90}));
  const h264swMbState* mb = d.s->mb;
  EXPECT_EQ(mb[0].mbType, 31u);  // I_PCM
  EXPECT_EQ(mb[0].qpY, 0u);
  EXPECT_EQ(mb[0].disableDeblockingFilterIdc, 1u);
  EXPECT_EQ(mb[0].filterOffsetA, 0);
  for (int b = 0; b < 24; ++b) EXPECT_EQ(mb[0].totalCoeff[b], 16) << b;
  EXPECT_EQ(mb[1].mbType, 9u);  // Intra 16x16, DC prediction
  EXPECT_EQ(mb[1].qpY, 40u);
  EXPECT_EQ(mb[1].disableDeblockingFilterIdc, 0u);
  EXPECT_EQ(mb[1].filterOffsetA, 6);
  // Macroblock 1 predicted from macroblock 0's samples; the edge between them has no step.
  const uint8_t* pic = d.s->currImage.data;
  for (int i = 0; i < 2 * 384; ++i) ASSERT_EQ(pic[i], 90) << i;
}

// A decoder with one picture of an SPS (4 x 3 macroblocks) decoded.
struct Activated {
  Decoder d;
  Activated(const vyn::test::Sps& sps, uint8_t y = 50, uint8_t cb = 128, uint8_t cr = 128) {
    vyn::test::Pps pps;
    vyn::test::SliceHeader sh;
    sh.disable_deblocking_filter_idc = 1;
    const uint32_t mbs = static_cast<uint32_t>((sps.pic_width_in_mbs_minus1 + 1) *
                                               (sps.pic_height_in_map_units_minus1 + 1));
    Bytes slice = vyn::test::pcmSliceNal(sh, sps, pps, mbs, [=](uint32_t, int plane, int) {
      return plane == 0 ? y : plane == 1 ? cb : cr;
    });
    d.feed(cat({vyn::test::spsNal(sps), vyn::test::ppsNal(pps, sps), slice}), false);
  }
};

vyn::test::Sps small() {
  vyn::test::Sps sps;
  sps.pic_width_in_mbs_minus1 = 3;
  sps.pic_height_in_map_units_minus1 = 2;
  return sps;
}

TEST(H264swInterface, CroppingAndProfile) {
  Decoder none;
  uint32_t v[5] = {9, 9, 9, 9, 9};
  h264swCroppingParams(none.s, &v[0], &v[1], &v[2], &v[3], &v[4]);
  EXPECT_EQ(std::vector<uint32_t>(v, v + 5), std::vector<uint32_t>(5, 0));
  EXPECT_EQ(h264swProfile(none.s), 0u);

  vyn::test::Sps sps = small();
  sps.frame_cropping_flag = true;
  sps.frame_crop_left_offset = 2;
  sps.frame_crop_right_offset = 3;
  sps.frame_crop_top_offset = 1;
  sps.frame_crop_bottom_offset = 4;
  Activated a(sps);
  h264swCroppingParams(a.d.s, &v[0], &v[1], &v[2], &v[3], &v[4]);
  EXPECT_EQ(std::vector<uint32_t>(v, v + 5), std::vector<uint32_t>({1, 4, 54, 2, 38}));
  EXPECT_EQ(h264swProfile(a.d.s), 66u);
  EXPECT_EQ(h264swCheckValidParamSets(a.d.s), 1u);

  Activated plain(small());
  h264swCroppingParams(plain.d.s, &v[0], &v[1], &v[2], &v[3], &v[4]);
  EXPECT_EQ(std::vector<uint32_t>(v, v + 5), std::vector<uint32_t>(5, 0));
}

TEST(H264swInterface, AspectRatioRangeAndMatrix) {
  struct Case {
    const char* name;
    bool vui, aspect;
    uint32_t idc, w, h;
    uint32_t sarW, sarH;
  } cases[] = {
      {"no VUI", false, false, 0, 0, 0, 1, 1},
      {"no aspect ratio", true, false, 0, 0, 0, 1, 1},
      {"square", true, true, 1, 0, 0, 1, 1},
      {"code 13", true, true, 13, 0, 0, 160, 99},
      {"code 2", true, true, 2, 0, 0, 12, 11},
      {"reserved code", true, true, 14, 0, 0, 0, 0},
      {"extended", true, true, 255, 4, 3, 4, 3},
      {"extended with a zero", true, true, 255, 0, 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vyn::test::Sps sps = small();
    sps.vui_parameters_present_flag = c.vui;
    sps.vui.aspect_ratio_info_present_flag = c.aspect;
    sps.vui.aspect_ratio_idc = c.idc;
    sps.vui.sar_width = c.w;
    sps.vui.sar_height = c.h;
    Activated a(sps);
    uint32_t w = 7, h = 7;
    h264swSampleAspectRatio(a.d.s, &w, &h);
    EXPECT_EQ(w, c.sarW);
    EXPECT_EQ(h, c.sarH);
    EXPECT_EQ(h264swVideoRange(a.d.s), 0u);
    EXPECT_EQ(h264swMatrixCoefficients(a.d.s), 2u);
  }
  vyn::test::Sps sps = small();
  sps.vui_parameters_present_flag = true;
  sps.vui.video_signal_type_present_flag = true;
  sps.vui.video_full_range_flag = true;
  sps.vui.colour_description_present_flag = true;
  sps.vui.matrix_coefficients = 1;
  Activated a(sps);
  EXPECT_EQ(h264swVideoRange(a.d.s), 1u);
  EXPECT_EQ(h264swMatrixCoefficients(a.d.s), 1u);
}

TEST(H264swInterface, PackedPixelOutputs) {
  struct Case {
    uint8_t y, cb, cr;
    uint8_t rgba[4];
  } cases[] = {
      {235, 128, 128, {255, 255, 255, 255}},
      {16, 128, 128, {0, 0, 0, 255}},
      {126, 128, 128, {128, 128, 128, 255}},
      {81, 90, 240, {255, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.y));
    for (int kind = 0; kind < 3; ++kind) {
      Activated a(small(), c.y, c.cb, c.cr);
      uint32_t id, idr, err;
      uint8_t* out = kind == 0   ? h264swNextOutputPictureRGBA(a.d.s, &id, &idr, &err)
                     : kind == 1 ? h264swNextOutputPictureBGRA(a.d.s, &id, &idr, &err)
                                 : h264swNextOutputPictureYCbCrA(a.d.s, &id, &idr, &err);
      ASSERT_NE(out, nullptr);
      const uint8_t want[3][4] = {{c.rgba[0], c.rgba[1], c.rgba[2], 255},
                                  {c.rgba[2], c.rgba[1], c.rgba[0], 255},
                                  {c.y, c.cb, c.cr, 255}};
      for (int px = 0; px < 64 * 48; ++px)
        for (int k = 0; k < 4; ++k) ASSERT_EQ(out[4 * px + k], want[kind][k]) << kind << " " << px;
      // The queue held one picture.
      EXPECT_EQ(h264swNextOutputPictureRGBA(a.d.s, &id, &idr, &err), nullptr);
    }
  }
}

}  // namespace
