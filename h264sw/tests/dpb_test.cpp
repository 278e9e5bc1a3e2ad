// Decoded-picture buffer: reference lists, reordering, gaps, marking and output, driven picture
// by picture as the decoder drives it.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "h264sw_dpb.h"

namespace {

constexpr uint32_t kMbs = 4;

class Dpb {
 public:
  Dpb(uint32_t dpbSize, uint32_t refs, uint32_t maxFrameNum, bool noReordering,
      bool gaps = false)
      : gaps_(gaps) {
    EXPECT_EQ(h264swInitDpb(&d, kMbs, dpbSize, refs, maxFrameNum, noReordering), H264SW_OK);
  }
  ~Dpb() { h264swFreeDpb(&d); }

  // Starts a picture: gaps (non-IDR), buffer, initial list.
  uint32_t start(uint32_t frameNum, bool ref, bool idr) {
    uint32_t rc = H264SW_OK;
    if (!idr) rc = h264swCheckGapsInFrameNum(&d, frameNum, ref, gaps_);
    image_ = h264swAllocateDpbImage(&d);
    h264swInitRefPicList(&d);
    return rc;
  }
  // Marks and stores it; `mark` null for a non-reference picture.
  uint32_t finish(const h264swDecRefPicMarking* mark, uint32_t frameNum, int32_t poc, bool idr,
                  uint32_t picId) {
    return h264swMarkDecRefPic(&d, mark, image_, frameNum, poc, idr, picId, 0);
  }
  // A whole picture without commands.
  uint32_t picture(uint32_t frameNum, bool ref, int32_t poc, uint32_t picId, bool idr = false) {
    h264swDecRefPicMarking m{};
    uint32_t rc = start(frameNum, ref, idr);
    if (rc != H264SW_OK) return rc;
    return finish(ref ? &m : nullptr, frameNum, poc, idr, picId);
  }
  std::vector<uint32_t> outputs() {
    std::vector<uint32_t> ids;
    while (const h264swOutputPicture* o = h264swDpbOutputPicture(&d)) ids.push_back(o->picId);
    return ids;
  }
  // frame_num of the list entries (the given count), 99 for an empty one.
  std::vector<uint32_t> list(uint32_t n) const {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(d.list[i] ? d.list[i]->frameNum : 99);
    return out;
  }
  uint8_t* image() const { return image_; }

  h264swDpb d;

 private:
  bool gaps_;
  uint8_t* image_ = nullptr;
};

TEST(H264swDpb, NoReorderingOutputsEveryPictureInDecodingOrder) {
  Dpb b(5, 2, 16, true);
  EXPECT_EQ(b.d.dpbSize, 2u);  // the number of references
  const struct {
    uint32_t frameNum;
    bool ref;
    int32_t poc;
  } pics[] = {{0, true, 0}, {1, true, 8}, {2, false, 2}, {2, true, 6}, {3, false, 4}, {3, true, 10}};
  uint32_t id = 1;
  for (const auto& p : pics) {
    ASSERT_EQ(b.picture(p.frameNum, p.ref, p.poc, id, id == 1), H264SW_OK);
    EXPECT_EQ(b.outputs(), std::vector<uint32_t>{id}) << id;
    EXPECT_EQ(b.d.fullness, b.d.numRefFrames);
    ++id;
  }
}

TEST(H264swDpb, OneReferenceSlidesOut) {
  Dpb b(1, 1, 16, true);
  b.picture(0, true, 0, 1, true);
  b.start(1, true, false);
  EXPECT_EQ(b.list(2), (std::vector<uint32_t>{0, 99}));
  b.finish(&(const h264swDecRefPicMarking&)h264swDecRefPicMarking{}, 1, 2, false, 2);
  EXPECT_EQ(b.d.numRefFrames, 1u);
  b.start(2, true, false);
  EXPECT_EQ(b.list(2), (std::vector<uint32_t>{1, 99}));
}

// After frame_num wraps, the newest reference is refIdx 0 and the sliding window frees the
// oldest (x264's Baseline streams wrap every 16 frames).
TEST(H264swDpb, FrameNumWrapKeepsTheNewest) {
  Dpb b(4, 4, 16, true);
  b.picture(0, true, 0, 0, true);
  for (uint32_t n = 1; n < 40; ++n) {
    ASSERT_EQ(b.picture(n % 16, true, static_cast<int32_t>(2 * n), n), H264SW_OK) << n;
    b.start((n + 1) % 16, true, false);
    std::vector<uint32_t> want;
    for (uint32_t k = 0; k < 4; ++k) want.push_back(n >= k ? (n - k) % 16 : 99);
    if (n < 3)
      for (uint32_t k = n + 1; k < 4; ++k) want[k] = 99;
    ASSERT_EQ(b.list(4), want) << "after frame " << n;
    ASSERT_EQ(b.list(17)[4], 99u);
    // Undo the started picture: the next loop round starts it again.
    h264swSetPicNums(&b.d, n % 16);
  }
}

TEST(H264swDpb, ListTailIsEmpty) {
  Dpb b(4, 4, 16, false);
  b.picture(0, true, 0, 1, true);
  b.start(1, true, false);
  EXPECT_NE(h264swGetRefPicData(&b.d, 0), nullptr);
  for (uint32_t i = 1; i <= 17; ++i) EXPECT_EQ(h264swGetRefPicData(&b.d, i), nullptr) << i;
  for (uint32_t i = 1; i < H264SW_DPB_ENTRIES; ++i) EXPECT_EQ(b.d.list[i], nullptr) << i;
}

TEST(H264swDpb, GapsInsertNonExistingFrames) {
  for (bool gaps : {true, false}) {
    Dpb b(4, 4, 16, true, gaps);
    b.picture(0, true, 0, 0, true);
    for (uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(b.picture(n, true, 2 * n, n), H264SW_OK);
    ASSERT_EQ(b.start(6, true, false), H264SW_OK);
    if (!gaps) {
      EXPECT_EQ(b.list(4), (std::vector<uint32_t>{3, 2, 1, 0}));
      continue;
    }
    EXPECT_EQ(b.list(4), (std::vector<uint32_t>{5, 4, 3, 2}));
    EXPECT_EQ(b.d.list[0]->status, H264SW_NON_EXISTING);
    EXPECT_EQ(h264swGetRefPicData(&b.d, 0), nullptr);  // never a prediction source
    EXPECT_NE(h264swGetRefPicData(&b.d, 2), nullptr);
    h264swRefPicListReordering r{};
    r.ref_pic_list_reordering_flag_l0 = 1;
    r.command[0] = {0, 2, 0};  // picture 4: non-existing
    r.command[1].reordering_of_pic_nums_idc = 3;
    EXPECT_EQ(h264swReorderRefPicList(&b.d, &r, 6, 4), H264SW_NOK);
    h264swInitRefPicList(&b.d);
    r.command[0] = {0, 3, 0};  // picture 3
    EXPECT_EQ(h264swReorderRefPicList(&b.d, &r, 6, 4), H264SW_OK);
    EXPECT_EQ(b.list(4), (std::vector<uint32_t>{3, 5, 4, 2}));
  }
}

TEST(H264swDpb, RepeatedReferenceFrameNumFails) {
  Dpb b(4, 4, 16, true, true);
  b.picture(0, true, 0, 0, true);
  ASSERT_EQ(b.picture(1, true, 2, 1), H264SW_OK);
  EXPECT_EQ(b.start(1, true, false), H264SW_NOK);
  // A non-reference picture may share the frame_num that follows.
  Dpb c(4, 4, 16, true, true);
  c.picture(0, true, 0, 0, true);
  ASSERT_EQ(c.picture(1, false, 1, 1), H264SW_OK);
  ASSERT_EQ(c.picture(1, true, 2, 2), H264SW_OK);
}

TEST(H264swDpb, GapOutputIsNotOverwrittenByTheNextPicture) {
  Dpb b(3, 2, 16, false, true);
  b.picture(0, true, 0, 0, true);
  b.picture(1, true, 2, 1);
  b.picture(2, false, 4, 2);
  EXPECT_TRUE(b.outputs().empty());
  ASSERT_EQ(b.start(5, true, false), H264SW_OK);
  std::set<uint8_t*> queued;
  for (uint32_t i = 0; i < b.d.numOut; ++i) queued.insert(b.d.outBuf[i].data);
  EXPECT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued.count(b.image()), 0u);
  EXPECT_EQ(b.outputs(), (std::vector<uint32_t>{0, 1}));
}

TEST(H264swDpb, FailedOperationStillStoresAShortTermReference) {
  Dpb b(4, 4, 16, true);
  b.picture(0, true, 0, 0, true);
  h264swDecRefPicMarking m{};
  m.adaptive_ref_pic_marking_mode_flag = 1;
  m.operation[0] = {1, 5, 0, 0, 0};  // frame 1 - 5: no such picture
  b.start(1, true, false);
  EXPECT_EQ(b.finish(&m, 1, 2, false, 1), H264SW_NOK);
  EXPECT_EQ(b.d.numRefFrames, 2u);
  b.start(2, true, false);
  EXPECT_EQ(b.list(2), (std::vector<uint32_t>{1, 0}));
}

TEST(H264swDpb, MemoryManagementOperations) {
  Dpb b(4, 4, 16, true);
  b.picture(0, true, 0, 0, true);
  for (uint32_t n = 1; n <= 3; ++n) b.picture(n, true, 2 * n, n);
  h264swDecRefPicMarking m{};
  m.adaptive_ref_pic_marking_mode_flag = 1;
  m.operation[0] = {4, 0, 0, 0, 1};  // long-term indices 0..1
  m.operation[1] = {3, 3, 0, 1, 0};  // frame 4 - 3 = 1 becomes long-term 1
  m.operation[2] = {1, 4, 0, 0, 0};  // frame 0 released
  b.start(4, true, false);
  ASSERT_EQ(b.finish(&m, 4, 8, false, 4), H264SW_OK);
  b.start(5, true, false);
  EXPECT_EQ(b.list(4), (std::vector<uint32_t>{4, 3, 2, 1}));
  EXPECT_EQ(b.d.list[3]->status, H264SW_LONG_TERM);
  EXPECT_EQ(b.d.list[3]->picNum, 1);
  // 6: the current picture becomes long-term 0; 2 releases long-term 1.
  m = h264swDecRefPicMarking{};
  m.adaptive_ref_pic_marking_mode_flag = 1;
  m.operation[0] = {2, 0, 1, 0, 0};
  m.operation[1] = {6, 0, 0, 0, 0};
  ASSERT_EQ(b.finish(&m, 5, 10, false, 5), H264SW_OK);
  b.start(6, true, false);
  EXPECT_EQ(b.list(4), (std::vector<uint32_t>{4, 3, 2, 5}));
  EXPECT_EQ(b.d.list[3]->status, H264SW_LONG_TERM);
  // Reordering to the long-term picture (long_term_pic_num 0) and to frame 2.
  h264swRefPicListReordering r{};
  r.ref_pic_list_reordering_flag_l0 = 1;
  r.command[0] = {2, 0, 0};
  r.command[1] = {0, 4, 0};  // 6 - 4 = 2
  r.command[2].reordering_of_pic_nums_idc = 3;
  ASSERT_EQ(h264swReorderRefPicList(&b.d, &r, 6, 4), H264SW_OK);
  EXPECT_EQ(b.list(4), (std::vector<uint32_t>{5, 2, 4, 3}));
  // 4 with no indices releases every long-term reference; 5 releases everything.
  m = h264swDecRefPicMarking{};
  m.adaptive_ref_pic_marking_mode_flag = 1;
  m.operation[0] = {4, 0, 0, 0, H264SW_NO_LONG_TERM_FRAME_INDICES};
  ASSERT_EQ(b.finish(&m, 6, 12, false, 6), H264SW_OK);
  b.start(7, true, false);
  EXPECT_EQ(b.list(4), (std::vector<uint32_t>{6, 4, 3, 2}));
  m = h264swDecRefPicMarking{};
  m.adaptive_ref_pic_marking_mode_flag = 1;
  m.operation[0] = {5, 0, 0, 0, 0};
  ASSERT_EQ(b.finish(&m, 7, 0, false, 7), H264SW_OK);
  EXPECT_EQ(b.d.numRefFrames, 1u);
  b.start(1, true, false);
  EXPECT_EQ(b.list(2), (std::vector<uint32_t>{0, 99}));  // the picture itself, as frame_num 0
  // 3 without long-term indices fails.
  m = h264swDecRefPicMarking{};
  m.adaptive_ref_pic_marking_mode_flag = 1;
  m.operation[0] = {3, 1, 0, 0, 0};
  EXPECT_EQ(b.finish(&m, 1, 2, false, 8), H264SW_NOK);
}

TEST(H264swDpb, ReorderingOutputsBySmallestCount) {
  // Two frames of room, one reference: a picture is output only when fullness exceeds two, and
  // then the one with the smallest order count, which may be the picture just decoded.
  Dpb b(2, 1, 16, false);
  EXPECT_EQ(b.d.dpbSize, 2u);
  b.picture(0, true, 0, 10, true);
  EXPECT_TRUE(b.outputs().empty());
  b.picture(1, true, 8, 11);
  EXPECT_TRUE(b.outputs().empty());  // frame 0 left the references but still waits
  b.picture(2, false, 2, 12);
  EXPECT_EQ(b.outputs(), std::vector<uint32_t>{10});
  b.picture(2, false, 4, 13);
  EXPECT_EQ(b.outputs(), std::vector<uint32_t>{12});
  b.picture(2, false, 6, 14);
  EXPECT_EQ(b.outputs(), std::vector<uint32_t>{13});
  b.picture(2, false, 7, 15);  // smallest now: the picture itself after 14
  EXPECT_EQ(b.outputs(), std::vector<uint32_t>{14});
  // Frame 1 (count 8) was output while still a reference: it stays the reference.
  b.picture(2, false, 9, 16);
  EXPECT_EQ(b.outputs(), std::vector<uint32_t>{15});
  b.start(2, true, false);
  EXPECT_EQ(b.list(1), std::vector<uint32_t>{1});
  h264swFlushDpb(&b.d);
  EXPECT_EQ(b.outputs(), (std::vector<uint32_t>{11, 16}));
  // An IDR without no_output_of_prior_pics outputs what waits, then itself waits.
  b.picture(0, true, 0, 20, true);
  EXPECT_TRUE(b.outputs().empty());
}

TEST(H264swDpb, NoFramesOfRoomStillEnds) {
  // A level that allows no frame and num_ref_frames 0: the buffer keeps one frame of room and
  // every loop ends.
  Dpb b(0, 0, 16, false);
  EXPECT_EQ(b.d.dpbSize, 1u);
  EXPECT_EQ(b.d.maxRefFrames, 1u);
  b.picture(0, true, 0, 1, true);
  for (uint32_t n = 1; n < 6; ++n) {
    ASSERT_EQ(b.picture(1, false, static_cast<int32_t>(n), n + 1), H264SW_OK);
    EXPECT_EQ(b.outputs().size(), n == 1 ? 2u : 1u) << n;  // the IDR goes out with the first
  }
}

}  // namespace
