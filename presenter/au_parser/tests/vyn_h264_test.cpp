// The access-unit parser on streams written bit by bit: the bit reader, the limits of the
// parameter sets and slice headers (last accepted, first refused), the walk and its slice list,
// order counts of the three types, reference marking, slots and the decoder's picture parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "h264_writer.h"
#include "vyn_h264.h"

namespace vyn::test {
namespace {

// A ue code word is the value plus one, with as many zero bits in front as it has bits after its
// first. 0xFFFFFFFE + 1 fills 32 bits behind 31 zeros; one value more needs 32 zeros, which the
// parser refuses. The 64-bit type lets a case write kUeMax + 1 without wrapping to 0.
constexpr uint64_t kUeMax = 0xFFFFFFFEull;  // the largest value a 32-bit ue code can give

// Joins the parts in the order given. The order matters to the parser: a slice is read with the
// parameter sets stored before it, so the sets go first.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The header is laid out by the flags and field widths of `sps` and `pps`, so they must match the
// sets the parser holds when it reads the slice; otherwise its fields shift. With `long_start` the
// NAL begins with a four-byte start code, which puts the payload at byte 5; without it the start
// code has three bytes.
Bytes sliceNal(const SliceHeader& sh, const Sps& sps, const Pps& pps, bool long_start = true) {
  BitWriter w;
  writeSliceHeader(w, sh, sps, pps);
  w.u(8, 0xA5);  // a little slice data
  w.trailingBits();
  return nalUnit(sh.nal_ref_idc, sh.nal_unit_type, w.data(), long_start);
}

// A stream with order-count type 0 (4-bit lsb) unless a test says otherwise.
Sps baseSps() {
  // Tests also rely on the writer's defaults that stay in place here: profile 66, level 30, 11
  // macroblocks wide and 9 map units high, which is 176x144 luma samples.
  Sps s;
  s.pic_order_cnt_type = 0;
  s.max_num_ref_frames = 4;
  return s;
}

// The writer's default header is already the first slice of an IDR picture with frame_num 0 and
// order count 0, so tests change only what they are about.
SliceHeader idrSlice() { return SliceHeader(); }

// A slice of a non-IDR picture. With `ref_idc` 0 the picture is no reference: it enters no
// reference entry, and its slot stays taken until the test releases it.
SliceHeader pSlice(uint64_t frame_num, uint64_t lsb, int ref_idc = 2) {
  SliceHeader h;
  h.nal_unit_type = 1;
  h.nal_ref_idc = ref_idc;
  // slice_type 5 is P with the promise that the whole picture is P; the parser reports it reduced
  // to 0.
  h.slice_type = 5;
  h.frame_num = frame_num;
  h.pic_order_cnt_lsb = lsb;
  return h;
}

// What `a` and `b` mean depends on `code`: for 1 and 3, `a` is the picture number difference minus
// one; for 2 the long-term picture number; for 4 the maximum index plus one; for 6 the index. Only
// 3 uses `b`, as its index. So op(3, 0, 2) in frame_num 2 names picture 2 - 1 = 1 and gives it
// index 2.
Mmco op(uint64_t code, uint64_t a = 0, uint64_t b = 0) {
  Mmco m;
  m.memory_management_control_operation = code;
  m.difference_of_pic_nums_minus1 = code == 1 || code == 3 ? a : 0;
  m.long_term_pic_num = code == 2 ? a : 0;
  m.max_long_term_frame_idx_plus1 = code == 4 ? a : 0;
  m.long_term_frame_idx = code == 3 ? b : code == 6 ? a : 0;
  return m;
}

// Holds one decoder state across several access units, so a test plays a stream by calling run()
// or picture() repeatedly. Tests that loop over cases must call vyn_h264_init themselves, because
// SetUp runs once per test, and edits to `sps_` and `pps_` carry over too.
class Parser : public ::testing::Test {
 protected:
  // Needed even though the state starts zeroed: after init max_long_term_frame_idx is -1, not 0.
  void SetUp() override { vyn_h264_init(st_.get()); }
  // The results the tests tell apart: 0 is a picture, 1 is an access unit without one, -2 is a
  // picture before the first IDR, -3 is bad or unsupported data and -4 means no free slot.
  int run(const Bytes& au) {
    // The slice list in `pic_` points into the buffer passed in, so the bytes are kept here. Both
    // `last_` and `pic_` are overwritten by the next run, so a test must check a picture before it
    // sends another.
    last_ = au;
    return vyn_h264_decode_au(st_.get(), last_.data(), static_cast<uint32_t>(last_.size()),
                              pic_.get());
  }
  // Parameter sets and one slice in one access unit.
  int picture(const SliceHeader& sh) {
    // The sets are sent again with every picture from the current `sps_` and `pps_`, so an edit to
    // them takes effect at the next call. Repeating the same sets leaves the references and order
    // counts alone.
    return run(cat({spsNal(sps_), ppsNal(pps_, sps_), sliceNal(sh, sps_, pps_)}));
  }
  std::string error() const { return st_->error; }
  // The reference entries in use, in entry order: "S<frame_num>" or "L<LongTermFrameIdx>".
  std::string refs() const {
    // Entry order is not age: a freed entry is filled again by a later picture. After frame_num 1
    // is removed from "S0 S1 S2", frame_num 3 takes its place and the text reads "S0 S3 S2".
    std::string out;
    for (const vyn_h264_ref& r : st_->refs) {
      if (!r.in_use) continue;
      if (!out.empty()) out += " ";
      out += (r.long_term ? "L" : "S") + std::to_string(r.long_term ? r.long_term_frame_idx
                                                                     : r.frame_num);
    }
    return out;
  }
  // Counts slots held by reference entries as well as those of pictures that are no reference and
  // were not released, so it can exceed the number of entries.
  int slotsInUse() const {
    int n = 0;
    for (int s : st_->slot_in_use) n += s != 0;
    return n;
  }

  std::unique_ptr<vyn_h264_state> st_ = std::make_unique<vyn_h264_state>();
  std::unique_ptr<vyn_h264_pic> pic_ = std::make_unique<vyn_h264_pic>();
  Sps sps_ = baseSps();
  Pps pps_;
  Bytes last_;
};

// ---- bit reader ------------------------------------------------------------------------------

vyn_h264_bits reader(const Bytes& b) {
  // The reader only borrows the bytes, so `b` must outlive it. Bits are taken from the top of a
  // byte down, hence the start at bit 7.
  vyn_h264_bits r{};
  r.data = b.data();
  r.size = static_cast<uint32_t>(b.size());
  r.bit = 7;
  return r;
}

TEST(H264Bits, ReadsAndSkipsEmulationPrevention) {
  struct Case {
    const char* what;
    Bytes data;
    std::function<std::vector<int>(vyn_h264_bits*)> read;
    std::vector<int> want;
    int overrun;
  };
  // Builds a case that makes a single read of n bits.
  auto u = [](int n) { return [n](vyn_h264_bits* b) { return std::vector<int>{br_u(b, n)}; }; };
  // Results are compared as int, so 32 bits of 0xFFFFFFFE are expected as -2.
  const Case cases[] = {
      {"03 after two zero bytes is skipped", {0, 0, 3, 1}, u(24), {1}, 0},
      {"03 after one zero byte is data", {0, 3}, u(16), {3}, 0},
      {"the byte after a skipped 03 is read as it is", {0, 0, 3, 3}, u(24), {3}, 0},
      {"n of 0 reads nothing", {0x80}, [](vyn_h264_bits* b) {
         // The last read returns the 1 at the top of 0x80, which shows that counts of 0 and below
         // did not move the position.
         return std::vector<int>{br_u(b, 0), br_u(b, -3), br_u1(b)};
       }, {0, 0, 1}, 0},
      {"32 bits in one value", {0xFF, 0xFF, 0xFF, 0xFE}, u(32), {-2}, 0},
      {"past the end: zeros and the overrun flag", {0xFF}, [](vyn_h264_bits* b) {
         // The first 8 bits are real data; the reads after them give zeros and set the flag, so
         // callers can check once at the end instead of after each read.
         return std::vector<int>{br_u(b, 8), br_u1(b), br_u(b, 3)};
       }, {255, 0, 0}, 1},
      {"ue of 32 zero bits gives 0 with overrun", {0, 0, 0, 0, 0x80, 0xFF},
       [](vyn_h264_bits* b) { return std::vector<int>{br_ue(b)}; }, {0}, 1},
      {"ue and se values", {0xA6, 0x42, 0x98},  // 1 010 011 00100 00101 0011 000
       [](vyn_h264_bits* b) {
         // An odd se code k means (k + 1) / 2 and an even one -k / 2: 010 is 1 and gives 1, 011 is
         // 2 and gives -1, 00100 is 3 and gives 2, 00101 is 4 and gives -2.
         return std::vector<int>{br_ue(b), br_se(b), br_se(b), br_se(b), br_se(b)};
       }, {0, 1, -1, 2, -2}, 0},
  };
  for (const Case& c : cases) {
    // A new reader for each case, because the overrun flag stays in the reader. It is checked
    // after the reads, which are what set it.
    vyn_h264_bits b = reader(c.data);
    EXPECT_EQ(c.read(&b), c.want) << c.what;
    EXPECT_EQ(b.overrun, c.overrun) << c.what;
  }
}

TEST(H264Bits, LargestExpGolombValuesStayUnsigned) {
  BitWriter w;
  w.ue(kUeMax);
  w.ue(kUeMax - 1);
  w.ue(kUeMax);
  w.trailingBits();
  Bytes escaped = escapeRbsp(w.data());
  // Without an inserted 03 this test would not cover skipping inside a code word, so it insists
  // that escaping changed the length.
  ASSERT_NE(escaped.size(), w.data().size()) << "the zero runs need emulation prevention";
  vyn_h264_bits b = reader(escaped);
  // br_ue hands back an int, where this value shows as -2; callers must compare it as unsigned.
  EXPECT_EQ(static_cast<uint32_t>(br_ue(&b)), 0xFFFFFFFEu);
  // (0xFFFFFFFD + 1) / 2 is 0x7FFFFFFF. Halving the code as a signed number, here -3, would give a
  // small value instead.
  EXPECT_EQ(br_se(&b), 0x7FFFFFFF);    // 2^32 - 3 is odd
  EXPECT_EQ(br_se(&b), -0x7FFFFFFF);   // 2^32 - 2 is even
  EXPECT_EQ(b.overrun, 0);
}

// ---- sequence parameter sets -----------------------------------------------------------------

struct SpsCase {
  const char* what;
  // Changes a fresh base set, so cases do not build on one another.
  std::function<void(Sps&)> edit;
  // True means run() gives 1 and the set replaces the stored one; false means -3 with "bad SPS"
  // and the old set stays.
  bool stored;
  std::function<void(const vyn_h264_sps&)> check;
};

TEST_F(Parser, SpsLimits) {
  auto none = [](const vyn_h264_sps&) {};
  // Most limits come in pairs, the last value accepted and the first refused. Values of 2^32-2 are
  // added because they become -2 in a signed int and would slip past a check of the upper limit
  // alone.
  const SpsCase cases[] = {
      {"id 31", [](Sps& s) { s.seq_parameter_set_id = 31; }, true, none},
      {"id 32", [](Sps& s) { s.seq_parameter_set_id = 32; }, false, none},
      {"id 2^32-2", [](Sps& s) { s.seq_parameter_set_id = kUeMax; }, false, none},
      {"id of 32 zero bits", [](Sps& s) { s.seq_parameter_set_id = kUeMax + 1; }, false, none},
      {"log2_max_frame_num_minus4 12", [](Sps& s) { s.log2_max_frame_num_minus4 = 12; }, true,
       [](const vyn_h264_sps& s) { EXPECT_EQ(s.log2_max_frame_num, 16); }},
      {"log2_max_frame_num_minus4 13", [](Sps& s) { s.log2_max_frame_num_minus4 = 13; }, false,
       none},
      {"max_num_ref_frames 16", [](Sps& s) { s.max_num_ref_frames = 16; }, true,
       [](const vyn_h264_sps& s) { EXPECT_EQ(s.max_num_ref_frames, 16); }},
      {"max_num_ref_frames 17", [](Sps& s) { s.max_num_ref_frames = 17; }, false, none},
      {"order-count cycle of 255",
       [](Sps& s) {
         s.pic_order_cnt_type = 1;
         s.offset_for_ref_frame.assign(255, -3);
       },
       true,
       [](const vyn_h264_sps& s) {
         EXPECT_EQ(s.num_ref_frames_in_pic_order_cnt_cycle, 255);
         EXPECT_EQ(s.offset_for_ref_frame[254], -3);
         // The width is coded after the offsets, so 11 here shows that all 255 of them were read
         // and nothing more.
         EXPECT_EQ(s.width_mbs, 11);
       }},
      {"order-count cycle of 256",
       [](Sps& s) {
         s.pic_order_cnt_type = 1;
         // Sets the coded count by itself, without a list of that length; the set must be refused
         // on the count.
         s.num_ref_frames_in_pic_order_cnt_cycle_override = 256;
       },
       false, none},
      {"order-count type 3", [](Sps& s) { s.pic_order_cnt_type = 3; }, false, none},
      {"log2_max_pic_order_cnt_lsb_minus4 12",
       [](Sps& s) { s.log2_max_pic_order_cnt_lsb_minus4 = 12; }, true,
       [](const vyn_h264_sps& s) { EXPECT_EQ(s.log2_max_pic_order_cnt_lsb, 16); }},
      {"log2_max_pic_order_cnt_lsb_minus4 13",
       [](Sps& s) { s.log2_max_pic_order_cnt_lsb_minus4 = 13; }, false, none},
      {"log2_max_pic_order_cnt_lsb_minus4 2^32-2",
       [](Sps& s) { s.log2_max_pic_order_cnt_lsb_minus4 = kUeMax; }, false, none},
      {"width of 256 macroblocks", [](Sps& s) { s.pic_width_in_mbs_minus1 = 255; }, true,
       [](const vyn_h264_sps& s) { EXPECT_EQ(s.width_mbs, 256); }},
      {"width of 257 macroblocks", [](Sps& s) { s.pic_width_in_mbs_minus1 = 256; }, false, none},
      {"width of 2^32-1 macroblocks", [](Sps& s) { s.pic_width_in_mbs_minus1 = kUeMax; }, false,
       none},
      {"height of 256 map units", [](Sps& s) { s.pic_height_in_map_units_minus1 = 255; }, true,
       none},
      {"height of 257 map units", [](Sps& s) { s.pic_height_in_map_units_minus1 = 256; }, false,
       none},
      {"crop leaving 2 columns",
       [](Sps& s) {
         // Offsets count in units of 2 luma samples for 4:2:0, so (80 + 7) * 2 = 174 of the 176
         // columns go and 2 remain.
         s.frame_cropping_flag = true;
         s.frame_crop_left_offset = 80;
         s.frame_crop_right_offset = 7;
       },
       true, none},
      {"crop leaving no column",
       [](Sps& s) {
         // (80 + 8) * 2 = 176 removes the full width. Each offset is acceptable alone, so the
         // limit has to be tested on their sum.
         s.frame_cropping_flag = true;
         s.frame_crop_left_offset = 80;
         s.frame_crop_right_offset = 8;
       },
       false, none},
      {"crop leaving no row",
       [](Sps& s) {
         s.frame_cropping_flag = true;
         // 72 * 2 = 144, the whole height of 9 map units.
         s.frame_crop_bottom_offset = 72;
       },
       false, none},
      {"crop of 2^32-2 rows",
       [](Sps& s) {
         // Taken as signed 32-bit numbers both offsets would be -2, and the crop would seem to
         // enlarge the picture, so the sum needs a wider or unsigned check.
         s.frame_cropping_flag = true;
         s.frame_crop_top_offset = kUeMax;
         s.frame_crop_bottom_offset = kUeMax;
       },
       false, none},
      {"a VUI is not read",
       [](Sps& s) {
         // The VUI is the last part of an SPS, so leaving it unread loses none of the fields
         // before it.
         s.vui_parameters_present_flag = true;
         s.vui.timing_info_present_flag = true;
       },
       true, [](const vyn_h264_sps& s) { EXPECT_EQ(s.direct_8x8_inference_flag, 1); }},
  };
  for (const SpsCase& c : cases) {
    SCOPED_TRACE(c.what);
    vyn_h264_init(st_.get());
    // A set already stored under every id the case may use.
    Sps before = baseSps();
    // Level 41 marks the old set and the base level 30 the new one, so the level alone tells which
    // of the two is stored after the case.
    before.level_idc = 41;
    for (uint64_t id : {0, 31}) {
      before.seq_parameter_set_id = id;
      ASSERT_EQ(run(spsNal(before)), 1);
    }
    Sps s = baseSps();
    c.edit(s);
    int r = run(spsNal(s));
    // An id beyond the table has no entry of its own, so entry 0 is checked instead; it would be
    // hit if id 32 were cut to its low five bits.
    uint32_t id = s.seq_parameter_set_id < 32 ? static_cast<uint32_t>(s.seq_parameter_set_id) : 0;
    if (c.stored) {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(error(), "");
      EXPECT_EQ(st_->sps[id].level_idc, 30);
      c.check(st_->sps[id]);
    } else {
      EXPECT_EQ(r, -3);
      EXPECT_EQ(error(), "bad SPS");
      EXPECT_EQ(st_->sps[id].level_idc, 41) << "the stored set of that id is kept";
    }
  }
}

TEST_F(Parser, SpsCutShortKeepsTheStoredSet) {
  ASSERT_EQ(run(spsNal(sps_)), 1);
  Sps other = sps_;
  // The value differs from the stored 4 and is coded before the part that is cut off. The parser
  // therefore reads the 9 before it runs out of data, and must not have put it into the stored set
  // by then.
  other.max_num_ref_frames = 9;
  Bytes nal = spsNal(other);
  nal.resize(nal.size() - 2);
  EXPECT_EQ(run(nal), -3);
  EXPECT_EQ(error(), "bad SPS");
  EXPECT_EQ(st_->sps[0].max_num_ref_frames, 4);
}

TEST_F(Parser, HighProfileSpsWithFourFourFourAndTwelveScalingLists) {
  Sps s = baseSps();
  s.profile_idc = 100;
  s.chroma_format_idc = 3;
  s.bit_depth_luma_minus8 = 2;
  s.seq_scaling_matrix_present_flag = true;
  // 4:4:4 carries twelve scaling lists where other chroma formats carry eight. Those left empty
  // here are sent as not present.
  s.scaling_lists.assign(12, {});
  s.scaling_lists[0] = std::vector<int64_t>(16, 1);  // a full 4x4 list
  s.scaling_lists[6] = {-8};                         // nextScale 0 at once: one delta only
  // Scaling starts from 8, so deltas of -1 bring nextScale to 0 at the eighth, and the syntax
  // carries no further delta for the list.
  s.scaling_lists[11] = std::vector<int64_t>(64, -1);
  // These two fields are coded after the lists. Their right values below show that the parser
  // passed over exactly the bits the lists take; one bit off would garble them.
  s.max_num_ref_frames = 5;
  s.pic_width_in_mbs_minus1 = 19;
  ASSERT_EQ(run(spsNal(s)), 1) << error();
  const vyn_h264_sps& got = st_->sps[0];
  EXPECT_EQ(got.chroma_format_idc, 3);
  EXPECT_EQ(got.seq_scaling_matrix_present_flag, 1);
  EXPECT_EQ(got.max_num_ref_frames, 5);
  EXPECT_EQ(got.width_mbs, 20);
  EXPECT_EQ(got.height_map_units, 9);
  // A picture of it cannot go to the graphics unit.
  EXPECT_EQ(run(cat({ppsNal(pps_, s), sliceNal(idrSlice(), s, pps_)})), -3);
  EXPECT_EQ(error(), "custom scaling matrices");
}

TEST_F(Parser, Profile138CarriesNoChromaFields) {
  Sps s = baseSps();
  s.max_num_ref_frames = 7;
  // Written as profile 66, so the NAL holds no chroma or scaling fields. Changing the profile byte
  // afterwards keeps it that way, whatever the writer would do for 138.
  Bytes nal = spsNal(s);
  ASSERT_EQ(nal[5], 66);
  nal[5] = 138;  // profile_idc, in the byte after the NAL header
  ASSERT_EQ(run(nal), 1) << error();
  EXPECT_EQ(st_->sps[0].profile_idc, 138);
  // With the field absent, 4:2:0 is assumed. The 7 in the next check would be misread if the
  // parser had looked for chroma fields here.
  EXPECT_EQ(st_->sps[0].chroma_format_idc, 1);
  EXPECT_EQ(st_->sps[0].max_num_ref_frames, 7);
}

// ---- picture parameter sets ------------------------------------------------------------------

TEST_F(Parser, PpsLimitsAndTail) {
  struct Case {
    const char* what;
    std::function<void(Pps&)> edit;
    bool stored;
  };
  // A PPS may arrive before the SPS it names: storing it checks the range of that id, not whether
  // the set exists. The lookup comes with the slice, as the case of a PPS whose SPS is not stored
  // shows in the slice header test.
  const Case cases[] = {
      {"id 255", [](Pps& p) { p.pic_parameter_set_id = 255; }, true},
      {"id 256", [](Pps& p) { p.pic_parameter_set_id = 256; }, false},
      {"id 2^32-2", [](Pps& p) { p.pic_parameter_set_id = kUeMax; }, false},
      {"SPS id 31, not stored yet", [](Pps& p) { p.seq_parameter_set_id = 31; }, true},
      {"SPS id 32", [](Pps& p) { p.seq_parameter_set_id = 32; }, false},
      {"two slice groups",
       [](Pps& p) {
         p.num_slice_groups_minus1 = 1;
         p.run_length_minus1 = {10, 10};
       },
       false},
      {"32 default references in list 0", [](Pps& p) {
         p.num_ref_idx_l0_default_active_minus1 = 31;
       }, true},
      {"33 default references in list 0", [](Pps& p) {
         p.num_ref_idx_l0_default_active_minus1 = 32;
       }, false},
      {"33 default references in list 1", [](Pps& p) {
         p.num_ref_idx_l1_default_active_minus1 = 32;
       }, false},
      {"2^32-1 default references", [](Pps& p) {
         p.num_ref_idx_l0_default_active_minus1 = kUeMax;
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vyn_h264_init(st_.get());
    Pps p;
    c.edit(p);
    int r = run(ppsNal(p, sps_));
    if (c.stored) {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(st_->pps[p.pic_parameter_set_id].present, 1);
    } else {
      EXPECT_EQ(r, -3);
      EXPECT_EQ(error(), "bad/unsupported PPS");
      // Refused ids above 255 are checked at entry 0, where 256 would land if it were cut to a
      // byte.
      EXPECT_EQ(st_->pps[p.pic_parameter_set_id < 256 ? p.pic_parameter_set_id : 0].present, 0);
    }
  }

  // Without the tail, and with trailing zero bytes after the stop bit.
  vyn_h264_init(st_.get());
  Pps p;
  p.chroma_qp_index_offset = -4;
  // Whether a tail follows is decided by the last 1 bit, not by bytes left over. The two zero
  // bytes must not be taken for a tail.
  Bytes plain = cat({ppsNal(p, sps_), Bytes{0, 0}});
  ASSERT_EQ(run(plain), 1);
  EXPECT_EQ(st_->pps[0].transform_8x8_mode_flag, 0);
  // Without a tail the second offset takes the value of the first, -4.
  EXPECT_EQ(st_->pps[0].second_chroma_qp_index_offset, -4);
  // With the tail.
  p.has_tail = true;
  p.transform_8x8_mode_flag = true;
  p.second_chroma_qp_index_offset = 3;
  ASSERT_EQ(run(ppsNal(p, sps_)), 1);
  EXPECT_EQ(st_->pps[0].transform_8x8_mode_flag, 1);
  EXPECT_EQ(st_->pps[0].pic_scaling_matrix_present_flag, 0);
  EXPECT_EQ(st_->pps[0].second_chroma_qp_index_offset, 3);
  // Scaling lists in the tail: 6 + 2 lists are passed over, and the picture is refused.
  p.pic_scaling_matrix_present_flag = true;
  // The six 4x4 lists are followed by two 8x8 ones because transform_8x8_mode_flag is still set
  // from above.
  p.scaling_lists.assign(8, {});
  p.scaling_lists[7] = std::vector<int64_t>(64, 2);
  // This offset is coded after the lists, so reading back -7 proves they were skipped to the bit.
  p.second_chroma_qp_index_offset = -7;
  ASSERT_EQ(run(ppsNal(p, sps_)), 1);
  EXPECT_EQ(st_->pps[0].second_chroma_qp_index_offset, -7);
  EXPECT_EQ(run(cat({spsNal(sps_), sliceNal(idrSlice(), sps_, p)})), -3);
  EXPECT_EQ(error(), "custom scaling matrices");
}

// ---- slice headers -----------------------------------------------------------------------------

TEST_F(Parser, SliceHeaderLimits) {
  struct Case {
    const char* what;
    std::function<void(Pps&, SliceHeader&)> edit;
    int result;
  };
  // Each case is sent as the second picture after a good IDR picture, so a refusal comes from the
  // edited header and not from the wait for an IDR.
  const Case cases[] = {
      {"a PPS not stored", [](Pps&, SliceHeader& h) { h.pic_parameter_set_id = 5; }, -3},
      {"PPS id 2^32-2", [](Pps&, SliceHeader& h) { h.pic_parameter_set_id = kUeMax; }, -3},
      {"a PPS whose SPS is not stored",
       [](Pps& p, SliceHeader& h) {
         // The PPS itself is good and gets stored; the slice fails because SPS 3 was never sent.
         p.pic_parameter_set_id = 1;
         p.seq_parameter_set_id = 3;
         h.pic_parameter_set_id = 1;
       },
       -3},
      {"slice_type 9", [](Pps&, SliceHeader& h) { h.slice_type = 9; }, 0},
      {"slice_type 10", [](Pps&, SliceHeader& h) { h.slice_type = 10; }, -3},
      {"32 active references with weights",
       [](Pps& p, SliceHeader& h) {
         p.weighted_pred_flag = true;
         h.num_ref_idx_active_override_flag = true;
         h.num_ref_idx_l0_active_minus1 = 31;
         h.weights_l0.resize(32);
         // Only the last of the 32 entries carries a weight, so the table must hold index 31 and
         // be read up to its end.
         h.weights_l0[31].luma_weight_flag = true;
         h.weights_l0[31].luma_weight = 5;
       },
       0},
      {"33 active references",
       [](Pps&, SliceHeader& h) {
         h.num_ref_idx_active_override_flag = true;
         h.num_ref_idx_l0_active_minus1 = 32;
       },
       -3},
      {"2^32-1 active references",
       [](Pps&, SliceHeader& h) {
         h.num_ref_idx_active_override_flag = true;
         h.num_ref_idx_l0_active_minus1 = kUeMax;
       },
       -3},
      {"33 active references in list 1 of a B slice",
       [](Pps&, SliceHeader& h) {
         // The count for list 1 is present only in B slices, so the case needs slice_type 6.
         h.slice_type = 6;
         h.num_ref_idx_active_override_flag = true;
         h.num_ref_idx_l1_active_minus1 = 32;
       },
       -3},
      {"memory-management operation 6 then 0", [](Pps&, SliceHeader& h) {
         h.adaptive_ref_pic_marking_mode_flag = true;
         h.mmcos = {op(6, 0)};
       }, 0},
      {"memory-management operation 7", [](Pps&, SliceHeader& h) {
         h.adaptive_ref_pic_marking_mode_flag = true;
         h.mmcos = {op(7)};
       }, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vyn_h264_init(st_.get());
    ASSERT_EQ(picture(idrSlice()), 0);
    Pps p;
    SliceHeader h = pSlice(1, 2);
    c.edit(p, h);
    // The edited PPS replaces the one sent with the IDR picture, unless the case gave it another
    // id.
    int r = run(cat({ppsNal(p, sps_), sliceNal(h, sps_, p)}));
    EXPECT_EQ(r, c.result) << error();
    if (c.result == -3) {
      EXPECT_EQ(error(), "bad slice header");
    }
  }
}

TEST_F(Parser, WeightTableCutShortIsRefused) {
  ASSERT_EQ(picture(idrSlice()), 0);
  pps_.weighted_pred_flag = true;
  SliceHeader h = pSlice(1, 2);
  h.num_ref_idx_active_override_flag = true;
  h.num_ref_idx_l0_active_minus1 = 31;
  // Each entry takes 20 bits: two flags and six values of 3 bits. The 32 entries make 80 bytes,
  // far more than the rest of the slice, so half of the NAL ends inside the table.
  h.weights_l0.assign(32, PredWeight{true, 1, 1, true, {1, 1}, {1, 1}});
  Bytes slice = sliceNal(h, sps_, pps_);
  slice.resize(slice.size() / 2);
  EXPECT_EQ(run(cat({ppsNal(pps_, sps_), slice})), -3);
  EXPECT_EQ(error(), "bad slice header");
}

TEST_F(Parser, EmulationPreventionInsideCodesIsSkipped) {
  // first_mb_in_slice with 20 leading zero bits, frame_num 0 and pic_order_cnt_lsb 1 in 16 bits
  // each: the escaped bytes carry 00 00 03 inside these codes.
  sps_.log2_max_frame_num_minus4 = 12;
  sps_.log2_max_pic_order_cnt_lsb_minus4 = 12;
  SliceHeader h = pSlice(0, 1);
  // Coded as 2^20 + 6, a 21-bit number behind 20 zeros. The picture has only 99 macroblocks, so
  // this goes straight to parse_slice rather than through a whole access unit.
  h.first_mb_in_slice = (1u << 20) + 5;
  Bytes first = sliceNal(h, sps_, pps_);
  h.first_mb_in_slice = 0;
  Bytes second = sliceNal(h, sps_, pps_);
  // Makes sure that both NALs hold an inserted 03 after the NAL header; without one the test would
  // pass without testing anything.
  for (const Bytes* n : {&first, &second}) {
    bool escaped = false;
    for (size_t i = 5; i + 2 < n->size(); ++i)
      escaped |= (*n)[i] == 0 && (*n)[i + 1] == 0 && (*n)[i + 2] == 3;
    ASSERT_TRUE(escaped);
  }
  // parse_slice looks the sets up in the state, so they have to be stored first.
  ASSERT_EQ(run(cat({spsNal(sps_), ppsNal(pps_, sps_)})), 1);
  for (const Bytes* n : {&first, &second}) {
    vyn_h264_bits b{};
    // Skips the four-byte start code and the NAL header byte, whose type 1 and nal_ref_idc 2 are
    // passed as arguments instead.
    b.data = n->data() + 5;
    b.size = static_cast<uint32_t>(n->size() - 5);
    b.bit = 7;
    vyn_h264_slice_hdr out;
    ASSERT_EQ(parse_slice(st_.get(), &b, 1, 2, &out), 0);
    EXPECT_EQ(static_cast<uint32_t>(out.first_mb_in_slice), n == &first ? (1u << 20) + 5 : 0u);
    EXPECT_EQ(out.slice_type, 0);
    EXPECT_EQ(out.frame_num, 0);
    EXPECT_EQ(out.pic_order_cnt_lsb, 1);
  }
}

// ---- the walk and the slice list ---------------------------------------------------------------

TEST_F(Parser, NoPictureWithoutSlices) {
  EXPECT_EQ(run(Bytes{0, 0}), 1);
  EXPECT_EQ(run(Bytes{}), 1);
  // The first NAL is an access unit delimiter, which is passed over. The sets are stored, yet the
  // result stays 1 because no slice came.
  EXPECT_EQ(run(cat({Bytes{0, 0, 0, 1, 0x09, 0xF0}, spsNal(sps_), ppsNal(pps_, sps_)})), 1);
  EXPECT_EQ(st_->sps[0].present, 1);
  EXPECT_EQ(st_->pps[0].present, 1);
  EXPECT_EQ(slotsInUse(), 0);
}

TEST_F(Parser, SliceListPointsIntoTheAccessUnit) {
  SliceHeader a = idrSlice(), b = idrSlice(), c = idrSlice();
  b.first_mb_in_slice = 33;
  c.first_mb_in_slice = 66;
  Bytes s1 = sliceNal(a, sps_, pps_, true);
  Bytes s2 = sliceNal(b, sps_, pps_, false);
  Bytes s3 = sliceNal(c, sps_, pps_, true);
  // The two bytes in front of the first start code belong to no NAL and must be skipped.
  Bytes au = cat({Bytes{0x12, 0x34}, spsNal(sps_), ppsNal(pps_, sps_), s1, s2, s3});
  ASSERT_EQ(run(au), 0) << error();
  ASSERT_EQ(pic_->slice_count, 3);
  // Counts back from the end, so the expected positions do not depend on the sizes of the
  // parameter sets.
  size_t at = au.size() - s1.size() - s2.size() - s3.size();
  const Bytes* want[] = {&s1, &s2, &s3};
  for (int i = 0; i < 3; ++i) {
    // The list holds pointers into the caller's buffer, not copies, so that buffer has to live as
    // long as the picture is used.
    EXPECT_EQ(pic_->slices[i].data, last_.data() + at) << i;
    EXPECT_EQ(pic_->slices[i].length, want[i]->size()) << i;
    at += want[i]->size();
  }
  EXPECT_EQ(pic_->slices[0].data[0], 0);  // the four-byte start code is listed whole
  EXPECT_EQ(pic_->slices[1].data[2], 1);  // a three-byte one from its first 0x00
  EXPECT_EQ(pic_->params.slice_count, 3);
}

TEST_F(Parser, FortySlicesListThirtyTwo) {
  Bytes au = cat({spsNal(sps_), ppsNal(pps_, sps_)});
  for (int i = 0; i < 40; ++i) {
    SliceHeader h = idrSlice();
    // Slices start at macroblocks 0, 2, ... 78, inside the picture's 99. Those past the list's 32
    // places are left out and the picture still succeeds.
    h.first_mb_in_slice = static_cast<uint64_t>(i * 2);
    au = cat({au, sliceNal(h, sps_, pps_)});
  }
  ASSERT_EQ(run(au), 0) << error();
  EXPECT_EQ(pic_->slice_count, 32);
  EXPECT_EQ(pic_->params.slice_count, 32);
}

TEST_F(Parser, LaterSlicesOfOnePicture) {
  ASSERT_EQ(picture(idrSlice()), 0);
  SliceHeader first = pSlice(1, 2), later = pSlice(1, 2);
  // A second slice starting at macroblock 0 marks the start of another picture, which one access
  // unit must not hold.
  later.first_mb_in_slice = 0;
  EXPECT_EQ(run(cat({sliceNal(first, sps_, pps_), sliceNal(later, sps_, pps_)})), -3);
  EXPECT_EQ(error(), "two pictures in one access unit");
  later.first_mb_in_slice = 10;
  // The picture is described by its first slice, so this frame_num does not count and the result
  // keeps 1.
  later.frame_num = 7;
  EXPECT_EQ(run(cat({sliceNal(first, sps_, pps_), sliceNal(later, sps_, pps_)})), 0);
  EXPECT_EQ(pic_->slice_count, 2);
  EXPECT_EQ(pic_->frame_num, 1);
}

// ---- picture checks and the IDR wait -----------------------------------------------------------

TEST_F(Parser, PictureBeforeTheFirstIdrWaits) {
  EXPECT_EQ(picture(pSlice(1, 2)), -2);
  EXPECT_EQ(error(), "waiting for IDR");
  EXPECT_EQ(st_->sps[0].present, 1);
  EXPECT_EQ(st_->pps[0].present, 1);
  EXPECT_EQ(slotsInUse(), 0);
  // The IDR slice comes without parameter sets: those sent with the waiting picture were stored
  // although that picture gave no output.
  EXPECT_EQ(run(sliceNal(idrSlice(), sps_, pps_)), 0);
  EXPECT_EQ(pic_->slot, 0);
  EXPECT_EQ(pic_->idr, 1);
  EXPECT_EQ(error(), "");
}

TEST_F(Parser, StreamsTheDecoderCannotTake) {
  struct Case {
    const char* what;
    std::function<void(Sps&, Pps&, SliceHeader&)> edit;
    const char* text;
  };
  const Case cases[] = {
      {"field pictures allowed", [](Sps& s, Pps&, SliceHeader&) { s.frame_mbs_only_flag = false; },
       "field pictures not supported"},
      {"a field picture",
       [](Sps& s, Pps&, SliceHeader& h) {
         s.frame_mbs_only_flag = false;
         h.field_pic_flag = true;
       },
       "field pictures not supported"},
      {"scaling matrices in the SPS",
       [](Sps& s, Pps&, SliceHeader&) {
         s.profile_idc = 100;
         s.seq_scaling_matrix_present_flag = true;
         s.scaling_lists.assign(8, {});
       },
       "custom scaling matrices"},
      {"scaling matrices in the PPS",
       [](Sps&, Pps& p, SliceHeader&) {
         p.has_tail = true;
         p.pic_scaling_matrix_present_flag = true;
         p.scaling_lists.assign(6, {});
       },
       "custom scaling matrices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vyn_h264_init(st_.get());
    Sps s = baseSps();
    Pps p;
    SliceHeader h = pSlice(1, 2);  // before any IDR picture
    c.edit(s, p, h);
    // The answer is -3 and not -2, so these checks come before the wait for an IDR; a caller
    // learns at once that the stream cannot be decoded.
    EXPECT_EQ(run(cat({spsNal(s), ppsNal(p, s), sliceNal(h, s, p)})), -3);
    EXPECT_EQ(error(), c.text);
    EXPECT_EQ(st_->idr_seen, 0);
  }
}

// ---- order counts --------------------------------------------------------------------------------

TEST_F(Parser, OrderCountType0) {
  ASSERT_EQ(picture(idrSlice()), 0);
  EXPECT_EQ(pic_->top_poc, 0);
  const struct {
    uint64_t lsb;
    int poc;
  } steps[] = {{6, 6}, {12, 12}, {2, 18}, {8, 24}, {14, 30}, {4, 36}, {12, 44}};
  uint64_t fn = 0;
  for (const auto& s : steps) {
    ASSERT_EQ(picture(pSlice(++fn % 16, s.lsb)), 0) << error();
    EXPECT_EQ(pic_->top_poc, s.poc) << "lsb " << s.lsb;
    EXPECT_EQ(pic_->bottom_poc, s.poc);
    EXPECT_EQ(pic_->params.top_poc, s.poc);
  }
}

// A step of exactly half of MaxPicOrderCntLsb (8 of 16): backwards it is a wrap forward (the
// MSB grows), forwards it is no wrap back.
TEST_F(Parser, OrderCountType0StepOfExactlyHalf) {
  ASSERT_EQ(picture(idrSlice()), 0);
  const struct {
    uint64_t lsb;
    int poc;
  } steps[] = {{6, 6}, {12, 12}, {4, 20}, {12, 28}, {4, 36}, {13, 29}};
  // The last step rises from 4 to 13, by 9 and so more than half. It is taken as a step back: the
  // MSB falls from 32 to 16, giving 29.
  uint64_t fn = 0;
  for (const auto& st : steps) {
    ASSERT_EQ(picture(pSlice(++fn, st.lsb)), 0) << error();
    EXPECT_EQ(pic_->top_poc, st.poc) << "lsb " << st.lsb;
  }
}

TEST_F(Parser, OrderCountType0FromPreviousReferenceOnly) {
  // Without this flag the slice header carries no delta for the bottom field, and the -3 below
  // would not be sent.
  pps_.bottom_field_pic_order_in_frame_present_flag = true;
  ASSERT_EQ(picture(idrSlice()), 0);
  ASSERT_EQ(picture(pSlice(1, 6)), 0);
  ASSERT_EQ(picture(pSlice(2, 12)), 0);
  SliceHeader nonref = pSlice(3, 2, 0);  // wraps forward from 12 (a reference)
  nonref.delta_pic_order_cnt_bottom = -3;
  ASSERT_EQ(picture(nonref), 0);
  EXPECT_EQ(pic_->top_poc, 18);
  EXPECT_EQ(pic_->bottom_poc, 15);
  // The picture is no reference, so nothing but this call frees its slot.
  vyn_h264_release_slot(st_.get(), static_cast<unsigned>(pic_->slot));
  // From 12 the lsb 10 is a small step back and gives 10. Measured from the picture before, with
  // lsb 2 and MSB 16, it would give 26.
  ASSERT_EQ(picture(pSlice(3, 10)), 0);  // measured from 12, not from the 2 of no reference
  EXPECT_EQ(pic_->top_poc, 10);
}

TEST_F(Parser, OrderCountType2) {
  sps_.pic_order_cnt_type = 2;
  ASSERT_EQ(picture(idrSlice()), 0);
  EXPECT_EQ(pic_->top_poc, 0);
  // The count is twice the unwrapped frame_num, less one for a picture that is no reference.
  // frame_num 0 after 15 counts as 16 and gives 32; 1 without reference gives 34 - 1 = 33.
  const struct {
    uint64_t fn;
    int ref_idc;
    int poc;
  } steps[] = {{1, 2, 2}, {2, 0, 3}, {2, 2, 4}, {15, 2, 30}, {0, 2, 32}, {1, 0, 33}};
  for (const auto& s : steps) {
    ASSERT_EQ(picture(pSlice(s.fn, 0, s.ref_idc)), 0) << error();
    EXPECT_EQ(pic_->top_poc, s.poc) << "frame_num " << s.fn;
    EXPECT_EQ(pic_->bottom_poc, s.poc);
    if (s.ref_idc == 0) vyn_h264_release_slot(st_.get(), static_cast<unsigned>(pic_->slot));
  }
}

TEST_F(Parser, OrderCountType1) {
  sps_.pic_order_cnt_type = 1;
  sps_.offset_for_ref_frame = {2, 4};
  sps_.offset_for_non_ref_pic = -1;
  sps_.offset_for_top_to_bottom_field = 1;
  ASSERT_EQ(picture(idrSlice()), 0);
  EXPECT_EQ(pic_->top_poc, 0);
  EXPECT_EQ(pic_->bottom_poc, 1);
  // One cycle adds 2 + 4 = 6. frame_num 4 is one full cycle plus both entries: 6 + 2 + 4 = 12. For
  // frame_num 2 without reference only the first entry counts, and the offset -1 makes 2 - 1 = 1.
  // The bottom count is one above the top.
  const struct {
    uint64_t fn;
    int ref_idc;
    int top, bottom;
  } steps[] = {{1, 2, 2, 3}, {2, 0, 1, 2}, {4, 2, 12, 13}};
  for (const auto& s : steps) {
    ASSERT_EQ(picture(pSlice(s.fn, 0, s.ref_idc)), 0) << error();
    EXPECT_EQ(pic_->top_poc, s.top) << "frame_num " << s.fn;
    EXPECT_EQ(pic_->bottom_poc, s.bottom) << "frame_num " << s.fn;
    if (s.ref_idc == 0) vyn_h264_release_slot(st_.get(), static_cast<unsigned>(pic_->slot));
  }
}

// Coded values at the ends of their ranges: the counts keep the low 32 bits of the exact sums.
TEST_F(Parser, OrderCountsOfExtremeValuesWrap) {
  const int64_t big = 0x7FFFFFFF;
  // Keeps the low 32 bits as a signed number. Applied after each sum or only at the end the result
  // is the same, because the arithmetic is modulo 2^32; the 64-bit operands avoid signed overflow
  // in the test itself.
  auto low32 = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
  sps_.pic_order_cnt_type = 1;
  sps_.offset_for_ref_frame = {big, big, big};
  sps_.offset_for_non_ref_pic = -big;
  sps_.offset_for_top_to_bottom_field = big;
  pps_.bottom_field_pic_order_in_frame_present_flag = true;
  SliceHeader idr = idrSlice();
  idr.delta_pic_order_cnt[0] = big;
  idr.delta_pic_order_cnt[1] = big;
  ASSERT_EQ(picture(idr), 0) << error();
  EXPECT_EQ(pic_->top_poc, low32(big));
  // The top count, the top-to-bottom offset and the second delta are each 0x7FFFFFFF; their sum
  // 0x17FFFFFFD keeps 0x7FFFFFFD.
  EXPECT_EQ(pic_->bottom_poc, low32(big + big + big));
  SliceHeader p = pSlice(15, 0, 0);
  p.delta_pic_order_cnt[0] = -big;
  ASSERT_EQ(picture(p), 0) << error();
  // absFrameNum 14: 4 whole cycles and 2 entries, then the non-reference offset.
  int64_t expected = low32(low32(int64_t(4) * low32(3 * big)) + 2 * big);
  expected = low32(expected - big);
  EXPECT_EQ(pic_->top_poc, low32(expected - big));
  EXPECT_EQ(pic_->bottom_poc, low32(int64_t(low32(expected - big)) + big));

  // Type 0: the bottom count of a large lsb with the most negative delta.
  vyn_h264_init(st_.get());
  sps_ = baseSps();
  sps_.log2_max_pic_order_cnt_lsb_minus4 = 12;
  SliceHeader t0 = idrSlice();
  t0.pic_order_cnt_lsb = 40000;  // more than half of MaxPicOrderCntLsb above 0: MSB -65536
  t0.delta_pic_order_cnt_bottom = -big;
  ASSERT_EQ(picture(t0), 0) << error();
  EXPECT_EQ(pic_->top_poc, 40000 - 65536);
  // -25536 - 2147483647 lies below the int range and wraps to 2147458113.
  EXPECT_EQ(pic_->bottom_poc, low32(40000 - 65536 - big));
}

// ---- reference marking and slots -----------------------------------------------------------------

TEST_F(Parser, SlidingWindowOfThree) {
  sps_.max_num_ref_frames = 3;
  ASSERT_EQ(picture(idrSlice()), 0);
  std::vector<int> slots = {pic_->slot};
  for (uint64_t fn = 1; fn <= 5; ++fn) {
    ASSERT_EQ(picture(pSlice(fn, 2 * fn)), 0) << error();
    slots.push_back(pic_->slot);
  }
  // The fourth picture gets slot 3 although only three references are kept: its slot is chosen
  // while the three older ones still hold theirs. The window then drops the oldest, so slot 0 is
  // free for the next picture.
  EXPECT_EQ(slots, (std::vector<int>{0, 1, 2, 3, 0, 1}));
  EXPECT_EQ(refs(), "S3 S4 S5");
  EXPECT_EQ(slotsInUse(), 3);
}

TEST_F(Parser, FrameNumWrapRemovesTheOldestFirst) {
  sps_.max_num_ref_frames = 2;
  ASSERT_EQ(picture(idrSlice()), 0);
  for (uint64_t fn = 1; fn <= 15; ++fn) ASSERT_EQ(picture(pSlice(fn, fn % 16)), 0);
  // frame_num 0 comes after 15. The stored 14 and 15 are larger than the current number, so 16 is
  // taken off: -2 and -1. The entry of 14 is the smallest and goes.
  ASSERT_EQ(picture(pSlice(0, 0)), 0);
  EXPECT_EQ(pic_->ref_count, 2);
  int wraps = 0;
  for (const vyn_h264_ref& r : st_->refs)
    if (r.in_use && r.frame_num == 15) wraps = r.frame_num_wrap;
  EXPECT_EQ(wraps, -1);
  std::string after_wrap = refs();
  EXPECT_TRUE(after_wrap == "S15 S0" || after_wrap == "S0 S15") << after_wrap;
  // Now 15 counts as -1 and 0 as 0, so 15 goes. Comparing the plain frame_num would remove the
  // newer picture instead.
  ASSERT_EQ(picture(pSlice(1, 2)), 0);
  std::string after = refs();
  EXPECT_TRUE(after == "S0 S1" || after == "S1 S0") << after;
}

// Two short-term entries with the same FrameNumWrap (a repeated frame_num): the sliding window
// removes the first one in entry order, here the IDR picture's.
TEST_F(Parser, SlidingWindowTieRemovesTheFirstEntry) {
  sps_.max_num_ref_frames = 2;
  ASSERT_EQ(picture(idrSlice()), 0);
  ASSERT_EQ(pic_->slot, 0);
  ASSERT_EQ(picture(pSlice(0, 2)), 0) << error();  // frame_num 0 again
  ASSERT_EQ(pic_->slot, 1);
  ASSERT_EQ(refs(), "S0 S0");
  ASSERT_EQ(picture(pSlice(1, 4)), 0) << error();
  int kept = -1;
  for (const vyn_h264_ref& r : st_->refs)
    if (r.in_use && r.frame_num == 0) kept = r.slot;
  EXPECT_EQ(kept, 1) << "the second picture's entry stays";
  EXPECT_EQ(slotsInUse(), 2) << "the removed entry's slot is free again";
}

TEST_F(Parser, PictureThatIsNoReferenceHoldsItsSlotUntilReleased) {
  ASSERT_EQ(picture(idrSlice()), 0);
  ASSERT_EQ(picture(pSlice(1, 2, 0)), 0);
  EXPECT_EQ(pic_->slot, 1);
  EXPECT_EQ(refs(), "S0");
  EXPECT_EQ(slotsInUse(), 2);
  // Releasing is only for pictures that are no reference. A slot still held by a reference entry,
  // or a number outside the table, leaves the state unchanged.
  vyn_h264_release_slot(st_.get(), 0);   // held by the IDR picture's entry
  vyn_h264_release_slot(st_.get(), 99);  // no such slot
  EXPECT_EQ(slotsInUse(), 2);
  vyn_h264_release_slot(st_.get(), 1);
  EXPECT_EQ(slotsInUse(), 1);
  ASSERT_EQ(picture(pSlice(1, 4, 0)), 0);
  EXPECT_EQ(pic_->slot, 1);
}

TEST_F(Parser, AllSlotsInUse) {
  // Sixteen references and two pictures that are no reference fill all 18 slots, the largest load
  // the state can hold.
  sps_.max_num_ref_frames = 16;
  ASSERT_EQ(picture(idrSlice()), 0);
  for (uint64_t fn = 1; fn <= 15; ++fn) ASSERT_EQ(picture(pSlice(fn, fn)), 0);
  ASSERT_EQ(picture(pSlice(0, 0, 0)), 0);  // two pictures that are no reference, not released
  ASSERT_EQ(picture(pSlice(0, 1, 0)), 0);
  EXPECT_EQ(pic_->slot, 17);
  EXPECT_EQ(pic_->ref_count, 16);
  // Saved to show below that a refused picture leaves the values used for the next order count and
  // frame_num as they were, along with the reference entries.
  int prev_lsb = st_->prev_poc_lsb, prev_frame_num = st_->prev_frame_num;

  EXPECT_EQ(picture(pSlice(0, 7)), -4);
  EXPECT_EQ(error(), "no free surface slot");
  EXPECT_EQ(pic_->slot, -1);
  EXPECT_EQ(slotsInUse(), 18);
  EXPECT_EQ(st_->prev_poc_lsb, prev_lsb);
  EXPECT_EQ(st_->prev_frame_num, prev_frame_num);
  int entries = 0;
  for (const vyn_h264_ref& r : st_->refs) entries += r.in_use;
  EXPECT_EQ(entries, 16);

  // An IDR picture drops all references before its slot is chosen, so it succeeds even with every
  // slot taken. The two unreleased pictures keep slots 16 and 17, which gives three in use.
  ASSERT_EQ(picture(idrSlice()), 0);
  EXPECT_EQ(pic_->slot, 0);
  EXPECT_EQ(pic_->ref_count, 0);
  EXPECT_EQ(refs(), "S0");
  EXPECT_EQ(st_->slot_in_use[16], 1);
  EXPECT_EQ(st_->slot_in_use[17], 1);
  EXPECT_EQ(slotsInUse(), 3);
}

struct MarkingCase {
  const char* what;
  uint64_t max_refs;
  // Set, the IDR picture is stored as long-term with index 0, shown as "L0"; otherwise it is "S0".
  bool idr_long_term;
  // The P pictures after the IDR picture (frame_num 1, 2, ...), each with its operations (an
  // empty list with `adaptive` set is adaptive marking without operations).
  std::vector<std::pair<bool, std::vector<Mmco>>> pictures;
  const char* refs;  // after the last picture
};

TEST_F(Parser, MemoryManagementOperations) {
  // Operation 1 in frame_num 3 with difference 1 names picture 3 - (1 + 1) = 1. Operation 4 with
  // argument 1 allows index 0 only, so L1 goes and L0 stays. After operation 5 the current picture
  // counts as frame_num 0, hence "S0" at the end. New pictures take the first free entry, which
  // explains orders such as "S2 S1".
  const MarkingCase cases[] = {
      {"1 removes a short-term picture", 4, false, {{false, {}}, {false, {}}, {true, {op(1, 1)}}},
       "S0 S3 S2"},
      {"1 naming no picture does nothing", 4, false, {{false, {}}, {true, {op(1, 9)}}},
       "S0 S1 S2"},
      {"2 removes a long-term picture", 4, true, {{false, {}}, {true, {op(2, 0)}}}, "S2 S1"},
      {"3 makes a short-term picture long-term", 4, false, {{false, {}}, {true, {op(3, 0, 2)}}},
       "S0 L2 S2"},
      {"3 naming no picture still removes the index", 4, true,
       {{false, {}}, {true, {op(3, 5, 0)}}}, "S2 S1"},
      {"4 removes long-term indexes above the new maximum", 4, true,
       {{true, {op(6, 1)}}, {true, {op(4, 1)}}}, "L0 S2"},
      {"4 with 0 removes every long-term picture", 4, true, {{true, {op(6, 1)}}, {true, {op(4, 0)}}},
       "S2"},
      {"5 leaves the current picture alone", 4, true, {{false, {}}, {false, {}}, {true, {op(5)}}},
       "S0"},
      {"6 makes the current picture long-term", 4, false, {{true, {op(6, 3)}}}, "S0 L3"},
      {"6 twice: the second index wins", 4, false, {{true, {op(6, 1), op(6, 3)}}}, "S0 L3"},
      {"6 replaces the entry of its index", 4, true, {{true, {op(6, 0)}}}, "L0"},
      {"adaptive marking without operations grows past the maximum", 2, false,
       {{true, {}}, {true, {}}}, "S0 S1 S2"},
      {"then the sliding window removes the oldest", 2, false,
       {{true, {}}, {true, {}}, {false, {}}}, "S3 S1 S2"},
      {"or the overflow rule after adaptive marking", 2, false,
       {{true, {}}, {true, {}}, {true, {}}}, "S3 S1 S2"},
  };
  for (const MarkingCase& c : cases) {
    SCOPED_TRACE(c.what);
    vyn_h264_init(st_.get());
    // `sps_` lives across the cases, so the limit must be set in each one.
    sps_.max_num_ref_frames = c.max_refs;
    SliceHeader idr = idrSlice();
    idr.long_term_reference_flag = c.idr_long_term;
    ASSERT_EQ(picture(idr), 0);
    uint64_t fn = 0;
    for (const auto& [adaptive, ops] : c.pictures) {
      ++fn;
      SliceHeader h = pSlice(fn, 2 * fn);
      h.adaptive_ref_pic_marking_mode_flag = adaptive;
      h.mmcos = ops;
      ASSERT_EQ(picture(h), 0) << error();
    }
    EXPECT_EQ(refs(), c.refs);
    // Every slot in use must belong to an entry, since all pictures here are references. A removed
    // entry that kept its slot would make slotsInUse() larger than this count.
    int held = 0;
    for (const vyn_h264_ref& r : st_->refs)
      if (r.in_use) {
        ++held;
        EXPECT_EQ(st_->slot_in_use[r.slot], 1);
      }
    EXPECT_EQ(slotsInUse(), held) << "every removed entry frees its slot";
  }
}

// At most 66 memory-management operations are stored: the 66th is kept, a 67th is not read.
TEST_F(Parser, SixtySixMemoryOperationsAreStored) {
  ASSERT_EQ(picture(idrSlice()), 0);
  for (size_t n : {65u, 66u, 67u}) {
    SCOPED_TRACE(n);
    SliceHeader h = pSlice(1, 2);
    h.adaptive_ref_pic_marking_mode_flag = true;
    // The arguments differ from one operation to the next, so a lost or misplaced operation shows
    // up in the comparison below.
    for (size_t i = 0; i < n; ++i) h.mmcos.push_back(op(4, i + 1));
    Bytes nal = sliceNal(h, sps_, pps_);
    // parse_slice is called directly so that the parsed list itself can be inspected; the
    // operations are not carried out.
    Bytes rbsp(nal.begin() + 5, nal.end());  // after the start code and the NAL header
    vyn_h264_bits b = reader(rbsp);
    vyn_h264_slice_hdr out{};
    ASSERT_EQ(parse_slice(st_.get(), &b, 1, 2, &out), 0);
    // With 67 operations the count stays at 66 and the slice is still accepted, so the list is
    // never written past its end.
    const size_t stored = n < 66 ? n : 66;
    EXPECT_EQ(out.mmco_count, static_cast<int32_t>(stored));
    for (size_t i = 0; i < stored; ++i) {
      EXPECT_EQ(out.mmco[i].op, 4) << i;
      EXPECT_EQ(out.mmco[i].arg1, static_cast<int32_t>(i + 1)) << i;
    }
  }
}

TEST_F(Parser, OperationFiveRestartsFrameNumAndOrderCount) {
  ASSERT_EQ(picture(idrSlice()), 0);
  for (uint64_t fn = 1; fn <= 3; ++fn) ASSERT_EQ(picture(pSlice(fn, 2 * fn)), 0);
  SliceHeader h = pSlice(4, 8);
  h.adaptive_ref_pic_marking_mode_flag = true;
  h.mmcos = {op(5)};
  ASSERT_EQ(picture(h), 0);
  // The count is rebased only after the picture has been output: it reports 8, while its reference
  // entry is stored with 8 - 8 = 0, as the last check shows.
  EXPECT_EQ(pic_->top_poc, 8);  // the picture keeps its own count
  EXPECT_EQ(refs(), "S0");
  EXPECT_EQ(st_->max_long_term_frame_idx, -1);
  ASSERT_EQ(picture(pSlice(1, 2)), 0);
  EXPECT_EQ(pic_->top_poc, 2);
  ASSERT_EQ(pic_->ref_count, 1);
  EXPECT_EQ(pic_->params.refs[0].frame_idx, 0);
  EXPECT_EQ(pic_->params.refs[0].top_poc, 0);
}

TEST_F(Parser, OperationFiveRestartsFrameNumOffset) {
  for (uint64_t type : {1, 2}) {
    SCOPED_TRACE(type);
    vyn_h264_init(st_.get());
    sps_.pic_order_cnt_type = type;
    // With a cycle of a single offset of 2, type 1 gives the same counts as type 2 for reference
    // pictures, so both types share the expected values: 4 * 2 = 8.
    sps_.offset_for_ref_frame = {2};
    ASSERT_EQ(picture(idrSlice()), 0);
    for (uint64_t fn = 1; fn <= 3; ++fn) ASSERT_EQ(picture(pSlice(fn, 0)), 0);
    SliceHeader h = pSlice(4, 0);
    h.adaptive_ref_pic_marking_mode_flag = true;
    h.mmcos = {op(5)};
    ASSERT_EQ(picture(h), 0);
    EXPECT_EQ(pic_->top_poc, 8);
    // frame_num 1 follows a frame_num of 0, not 4: no wrap is counted.
    ASSERT_EQ(picture(pSlice(1, 0)), 0);
    // If the stored frame_num were still 4, the 1 would look like a wrap and count as 17, giving
    // 34.
    EXPECT_EQ(pic_->top_poc, 2);
  }
}

// ---- picture parameters --------------------------------------------------------------------------

void put32(std::vector<uint8_t>& b, size_t at, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  // Lowest byte first, the order in which the compared structure holds its 32-bit values in
  // memory. The unsigned copy keeps the shifts of negative numbers well defined.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(u >> (8 * i));
}

TEST_F(Parser, PictureParametersOfABPicture) {
  // The parameters are set to differ from their defaults, so a field that is left out or filled
  // from the wrong source shows up in the byte comparison.
  sps_.max_num_ref_frames = 3;
  sps_.log2_max_frame_num_minus4 = 2;
  sps_.log2_max_pic_order_cnt_lsb_minus4 = 1;
  pps_.num_ref_idx_l0_default_active_minus1 = 2;
  pps_.num_ref_idx_l1_default_active_minus1 = 1;
  pps_.weighted_bipred_idc = 2;
  pps_.pic_init_qp_minus26 = -3;
  pps_.chroma_qp_index_offset = -2;
  pps_.constrained_intra_pred_flag = true;
  ASSERT_EQ(picture(idrSlice()), 0);
  ASSERT_EQ(picture(pSlice(1, 4)), 0);
  SliceHeader p2 = pSlice(2, 8);
  p2.adaptive_ref_pic_marking_mode_flag = true;
  p2.mmcos = {op(3, 0, 2)};  // frame_num 1 becomes long-term with index 2
  ASSERT_EQ(picture(p2), 0);
  // A B picture that is no reference, so the list it gets is exactly the three references marked
  // before it: two short-term and one long-term.
  SliceHeader b = pSlice(3, 6, 0);
  b.slice_type = 6;
  ASSERT_EQ(picture(b), 0) << error();
  EXPECT_EQ(pic_->slice_type, VYN_H264_B);
  EXPECT_EQ(pic_->slot, 3);
  ASSERT_EQ(pic_->ref_count, 3);

  // Starts from zeros, so every byte not set below is expected to be 0, including padding and
  // unused entries.
  std::vector<uint8_t> want(1280, 0);
  put32(want, 16, 0);
  put32(want, 340, 2);
  put32(want, 344, 0);
  put32(want, 348, 1);
  put32(want, 368, 1);
  put32(want, 376, 1);
  put32(want, 508, 2);
  put32(want, 512, 1);
  put32(want, 520, 2);
  put32(want, 524, -3);
  put32(want, 528, -2);
  put32(want, 532, 1);
  put32(want, 536, 1);
  put32(want, 840, -2);
  put32(want, 852, 6);
  put32(want, 856, 6);
  const struct {
    // `idx` is the long-term index for a long-term entry and the frame_num otherwise: slot 1 was
    // frame_num 1 and now shows index 2, while slot 2 shows its own frame_num 2.
    int slot, long_term, idx, poc;
  } refs[] = {{0, 0, 0, 0}, {1, 1, 2, 4}, {2, 0, 2, 8}};
  for (int i = 0; i < 3; ++i) {
    // Entries are 24 bytes apart. The two one-byte fields are set alone, so the bytes after them
    // must stay 0.
    size_t at = 860 + 24 * i;
    put32(want, at, refs[i].slot);
    put32(want, at + 4, 3);
    want[at + 8] = static_cast<uint8_t>(refs[i].long_term);
    want[at + 12] = static_cast<uint8_t>(refs[i].idx);
    put32(want, at + 16, refs[i].poc);
    put32(want, at + 20, refs[i].poc);
  }
  put32(want, 1244, 3);
  put32(want, 1248, 3);
  put32(want, 1252, 1);
  std::vector<uint8_t> got(1280);
  std::memcpy(got.data(), &pic_->params, 1280);
  // Comparing bytes instead of fields also catches stale data between fields, so the parser has to
  // clear the whole structure before it fills it in.
  for (size_t i = 0; i < 1280; ++i) EXPECT_EQ(got[i], want[i]) << "byte " << i;
}

TEST(H264Init, ResetsEverything) {
  auto st = std::make_unique<vyn_h264_state>();
  // Fills every byte with a nonzero pattern first, so that any part init leaves untouched fails
  // the comparison; a freshly zeroed state would hide it.
  std::memset(st.get(), 0x5A, sizeof *st);
  vyn_h264_init(st.get());
  EXPECT_EQ(st->max_long_term_frame_idx, -1);
  vyn_h264_state zero;
  std::memset(&zero, 0, sizeof zero);
  // The one field that is not zero after init: -1 means no long-term index is allowed yet, while 0
  // would already allow index 0.
  zero.max_long_term_frame_idx = -1;
  EXPECT_EQ(std::memcmp(st.get(), &zero, sizeof zero), 0);
}

}  // namespace
}  // namespace vyn::test
