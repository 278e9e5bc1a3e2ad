// Parameter-set storage and activation.
#include <gtest/gtest.h>

#include <memory>

#include "h264sw_storage.h"
#include "h264sw_rbsp.h"

namespace {

using h264sw_test::Payload;
using vyn::test::Pps;
using vyn::test::Sps;

// Each test owns one heap-allocated h264swStorage. The member initializer creates it before the
// constructor body initializes it, and the destructor body frees its contents before the
// unique_ptr deletes the struct itself, so the order of teardown is contents first, then
// container.
struct Storage {
  std::unique_ptr<h264swStorage> s{new h264swStorage};
  Storage() { h264swInitStorage(s.get()); }
  ~Storage() { h264swFreeStorageContents(s.get()); }
  // The test's description is serialized to an RBSP and read back by the decoder's own parser, so
  // what gets stored has passed the same decoding as a stream. A failing ASSERT here returns from
  // this helper and not from the calling test.
  void store(const Sps& in) {
    Payload p(vyn::test::spsRbsp(in));
    h264swSeqParamSet sps;
    ASSERT_EQ(h264swDecodeSeqParamSet(&p.reader, &sps), H264SW_OK);
    ASSERT_EQ(h264swStoreSeqParamSet(s.get(), &sps), H264SW_OK);
  }
  void store(const Pps& in) {
    // The PPS is written against a default Sps, whichever seq_parameter_set_id it names.
    Payload p(vyn::test::ppsRbsp(in, Sps()));
    h264swPicParamSet pps;
    ASSERT_EQ(h264swDecodePicParamSet(&p.reader, &pps), H264SW_OK);
    ASSERT_EQ(h264swStorePicParamSet(s.get(), &pps), H264SW_OK);
  }
  // Both stages, as the decoder runs them.
  uint32_t activate(uint32_t ppsId, bool idr) {
    uint32_t rc = h264swActivateParamSets(s.get(), ppsId, idr);
    // The second call runs just when the first one left an activation pending; a switch to another
    // PPS of the active SPS is complete after one call.
    if (rc == H264SW_OK && s->pendingActivation) rc = h264swActivateParamSets(s.get(), ppsId, idr);
    return rc;
  }
};

// Walks the activation step by step. The first successful call sets the ids and the picture size
// and leaves mb null; the second provides the macroblock array and the slice group map. The
// default SPS is 11 by 9 macroblocks, hence 99.
TEST(H264swStorage, ActivationInTwoStages) {
  Storage st;
  h264swStorage* s = st.s.get();
  EXPECT_EQ(s->activeSpsId, H264SW_NO_SPS);
  EXPECT_EQ(s->activePpsId, H264SW_NO_PPS);
  EXPECT_EQ(s->aub.firstCallFlag, 1u);
  EXPECT_EQ(h264swActivateParamSets(s, 0, 1), H264SW_NOK);  // nothing stored
  Sps sps;
  sps.max_num_ref_frames = 3;
  sps.pic_order_cnt_type = 0;
  st.store(sps);
  EXPECT_EQ(h264swValidParamSets(s), H264SW_NOK);
  st.store(Pps());
  EXPECT_EQ(h264swValidParamSets(s), H264SW_OK);
  ASSERT_EQ(h264swActivateParamSets(s, 0, 1), H264SW_OK);
  EXPECT_EQ(s->pendingActivation, 1u);
  EXPECT_EQ(s->activeSpsId, 0u);
  EXPECT_EQ(s->picSizeInMbs, 99u);
  EXPECT_EQ(s->currImage.width, 11u);
  EXPECT_EQ(s->mb, nullptr);
  ASSERT_EQ(h264swActivateParamSets(s, 0, 1), H264SW_OK);
  EXPECT_EQ(s->pendingActivation, 0u);
  ASSERT_NE(s->mb, nullptr);
  ASSERT_NE(s->sliceGroupMap, nullptr);
  // With 11 macroblocks per row, number 12 is row 1, column 1: left is 11, above 1, above right 2
  // and above left 0.
  EXPECT_EQ(s->mb[12].mbA, &s->mb[11]);
  EXPECT_EQ(s->mb[12].mbB, &s->mb[1]);
  EXPECT_EQ(s->mb[12].mbC, &s->mb[2]);
  EXPECT_EQ(s->mb[12].mbD, &s->mb[0]);
  // Number 11 starts row 1 and has no left neighbour, 21 ends that row and has none above right,
  // and 5 lies in the top row with none above.
  EXPECT_EQ(s->mb[11].mbA, nullptr);
  EXPECT_EQ(s->mb[21].mbC, nullptr);
  EXPECT_EQ(s->mb[5].mbB, nullptr);
  EXPECT_EQ(s->dpb.maxRefFrames, 3u);
  EXPECT_EQ(s->dpb.dpbSize, 16u);  // order count type 0, no VUI: reordering on
  EXPECT_EQ(s->dpb.noReordering, 0u);
  // A third call with the same PPS changes nothing.
  h264swMbState* mb = s->mb;
  EXPECT_EQ(h264swActivateParamSets(s, 0, 0), H264SW_OK);
  EXPECT_EQ(s->mb, mb);
}

// Three separate causes must each turn reordering off: order count type 2 (variant 0), a VUI that
// allows no reordered frames (variant 1), and the storage's own flag (variant 2). In variants 0
// and 2 the VUI is not marked present.
TEST(H264swStorage, ReorderingOffForTypeTwoAndForNoReorderFrames) {
  for (int variant = 0; variant < 3; ++variant) {
    Storage st;
    Sps sps;
    sps.pic_order_cnt_type = variant == 0 ? 2 : 0;
    sps.vui_parameters_present_flag = variant == 1;
    sps.vui.bitstream_restriction_flag = true;
    sps.vui.max_num_reorder_frames = 0;
    // Set after the constructor has initialized the storage and before activation, where the DPB
    // takes its settings.
    st.s->noReordering = variant == 2;
    st.store(sps);
    st.store(Pps());
    ASSERT_EQ(st.activate(0, true), H264SW_OK);
    EXPECT_EQ(st.s->dpb.noReordering, 1u) << variant;
    EXPECT_EQ(st.s->dpb.dpbSize, 1u) << variant;
  }
}

TEST(H264swStorage, SameSpsAgainChangesNothingADifferentOneInvalidates) {
  Storage st;
  h264swStorage* s = st.s.get();
  Sps sps;
  st.store(sps);
  st.store(Pps());
  ASSERT_EQ(st.activate(0, true), H264SW_OK);
  // The pointer is kept to show that storing an equal SPS leaves the very same object active.
  h264swSeqParamSet* active = s->activeSps;
  Sps same = sps;
  same.vui_parameters_present_flag = false;
  st.store(same);
  EXPECT_EQ(s->activeSps, active);
  EXPECT_EQ(s->activeSpsId, 0u);
  EXPECT_EQ(st.activate(0, false), H264SW_OK);

  Sps bigger = sps;
  // 21 + 1 = 22 macroblocks per row, so the picture grows from 99 to 22 * 9 = 198.
  bigger.pic_width_in_mbs_minus1 = 21;
  st.store(bigger);
  // Replacing the active SPS with different content yields the INVALID ids, which differ from the
  // NO_SPS and NO_PPS of a fresh storage, and drops the pointer to the old set.
  EXPECT_EQ(s->activeSpsId, H264SW_INVALID_SPS);
  EXPECT_EQ(s->activePpsId, H264SW_INVALID_PPS);
  EXPECT_EQ(s->activeSps, nullptr);
  EXPECT_EQ(st.activate(0, false), H264SW_NOK);  // only an IDR slice may activate it
  ASSERT_EQ(st.activate(0, true), H264SW_OK);
  EXPECT_EQ(s->picSizeInMbs, 22u * 9u);
  EXPECT_EQ(s->dpb.buffer != nullptr, true);
}

// The SPS changes between the two stages. The pending stage must be cancelled, so that the next
// activation starts over with the new size.
TEST(H264swStorage, ChangedSpsWhileActivationPendsNeverUsesTheOldOne) {
  Storage st;
  h264swStorage* s = st.s.get();
  st.store(Sps());
  st.store(Pps());
  ASSERT_EQ(h264swActivateParamSets(s, 0, 1), H264SW_OK);
  ASSERT_EQ(s->pendingActivation, 1u);
  Sps other;
  other.pic_height_in_map_units_minus1 = 17;
  st.store(other);  // the caller did not repeat the slice
  EXPECT_EQ(s->pendingActivation, 0u);
  ASSERT_EQ(st.activate(0, true), H264SW_OK);
  EXPECT_EQ(s->picSizeInMbs, 11u * 18u);
  // The last macroblock is 197 in a picture of 11 by 18; the one above it is 197 - 11 = 186, which
  // is 11 * 17 - 1.
  EXPECT_EQ(s->mb[11u * 18u - 1].mbB, &s->mb[11u * 17u - 1]);
}

TEST(H264swStorage, PpsSwitches) {
  Storage st;
  h264swStorage* s = st.s.get();
  st.store(Sps());
  Sps second;
  second.seq_parameter_set_id = 1;
  st.store(second);
  st.store(Pps());
  Pps p1;
  p1.pic_parameter_set_id = 1;
  // Stored as an offset from 26, so the decoded pic_init_qp expected below is 29.
  p1.pic_init_qp_minus26 = 3;
  st.store(p1);
  Pps p2;
  p2.pic_parameter_set_id = 2;
  p2.seq_parameter_set_id = 1;
  st.store(p2);
  ASSERT_EQ(st.activate(0, true), H264SW_OK);
  // Another PPS of the same SPS: no IDR, no second stage.
  ASSERT_EQ(h264swActivateParamSets(s, 1, 0), H264SW_OK);
  EXPECT_EQ(s->pendingActivation, 0u);
  EXPECT_EQ(s->activePpsId, 1u);
  EXPECT_EQ(s->activePps->pic_init_qp, 29u);
  // A PPS of another SPS needs an IDR slice.
  EXPECT_EQ(h264swActivateParamSets(s, 2, 0), H264SW_NOK);
  EXPECT_EQ(h264swActivateParamSets(s, 3, 1), H264SW_NOK);  // not stored
  ASSERT_EQ(h264swActivateParamSets(s, 2, 1), H264SW_OK);
  EXPECT_EQ(s->pendingActivation, 1u);
  EXPECT_EQ(s->activeSpsId, 1u);
  ASSERT_EQ(h264swActivateParamSets(s, 2, 1), H264SW_OK);
  // Re-storing the active PPS with another SPS invalidates it.
  Pps p2b = p2;
  p2b.seq_parameter_set_id = 0;
  st.store(p2b);
  // Just the PPS becomes invalid; SPS 1 itself was not replaced and stays active.
  EXPECT_EQ(s->activePpsId, H264SW_INVALID_PPS);
  EXPECT_EQ(s->activeSpsId, 1u);
}

TEST(H264swStorage, SliceGroupsMustFitThePicture) {
  Storage st;
  h264swStorage* s = st.s.get();
  st.store(Sps());
  Pps bad;
  bad.num_slice_groups_minus1 = 3;
  bad.slice_group_map_type = 2;
  // The second rectangle runs from macroblock 30 to 20, so its corners are in the wrong order and
  // the PPS cannot be used with this picture.
  bad.top_left = {0, 30, 40};
  bad.bottom_right = {12, 20, 52};
  st.store(bad);
  EXPECT_EQ(h264swValidParamSets(s), H264SW_NOK);
  EXPECT_EQ(h264swActivateParamSets(s, 0, 1), H264SW_NOK);
  EXPECT_EQ(s->activePpsId, H264SW_NO_PPS);
  Pps good;
  good.pic_parameter_set_id = 1;
  good.num_slice_groups_minus1 = 1;
  good.slice_group_map_type = 4;
  // The change rate is 9 + 1 = 10 macroblocks per cycle. With cycle 2, group 0 covers the first 20
  // macroblocks of the raster scan and group 1 the other 79.
  good.slice_group_change_rate_minus1 = 9;
  st.store(good);
  EXPECT_EQ(h264swValidParamSets(s), H264SW_OK);
  ASSERT_EQ(st.activate(1, true), H264SW_OK);
  h264swComputeSliceGroupMap(s, 2);
  for (uint32_t i = 0; i < 99; ++i) EXPECT_EQ(s->sliceGroupMap[i], i < 20 ? 0u : 1u) << i;
}

}  // namespace
