// The decoder interface on streams made by the test kit's writer: NAL unit extraction (also
// against a plain byte scan), the re-entry rules, access-unit boundaries, I_PCM and QP handling,
// and intra prediction edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "h264_writer.h"
#include "h264sw_byte_stream.h"
#include "h264sw_decoder.h"
#include "h264sw_image.h"
#include "h264sw_intra_prediction.h"
#include "h264sw_transform.h"

namespace {

using vyn::test::BitWriter;
using vyn::test::Bytes;

TEST(H264swByteStream, Extraction) {
  struct Case {
    const char* name;
    Bytes in;
    uint32_t rc;
    uint32_t bytesRead;
    Bytes payload;  // checked on success
  };
  const Case cases[] = {
      {"three bytes are one unit", {0, 0, 5}, H264SW_OK, 3, {0, 0, 5}},
      {"a short unit is checked for escapes too", {0, 0, 1}, H264SW_NOK, 3, {}},
      {"no start code prefix", {0x65, 0x88, 0x80}, H264SW_OK, 3, {0x65, 0x88, 0x80}},
      {"four zeros before the next start code", {0, 0, 1, 0x65, 0xAA, 0, 0, 0, 0, 1, 0x41},
       H264SW_OK, 6, {0x65, 0xAA}},
      {"three byte start codes", {0, 0, 1, 0x65, 0xAA, 0, 0, 1, 0x41}, H264SW_OK, 5, {0x65, 0xAA}},
      {"trailing zeros at the end", {0, 0, 0, 1, 0x65, 0xAA, 0, 0}, H264SW_OK, 8, {0x65, 0xAA}},
      {"escape before 01 is dropped", {0, 0, 1, 0x65, 0, 0, 3, 1, 0x80}, H264SW_OK, 9,
       {0x65, 0, 0, 1, 0x80}},
      {"escape before 04", {0, 0, 1, 0x65, 0, 0, 3, 4, 0x80}, H264SW_NOK, 9, {}},
      {"escape as the last byte", {0, 0, 1, 0x65, 0, 0, 3}, H264SW_NOK, 7, {}},
      {"00 00 02 without an escape", {0, 0, 1, 0x65, 0, 0, 2, 0x80}, H264SW_OK, 8,
       {0x65, 0, 0, 2, 0x80}},
      {"00 00 02 with an escape", {0, 0, 1, 0x65, 0, 0, 2, 0, 0, 3, 1}, H264SW_NOK, 11, {}},
      {"three zeros then a byte", {0, 0, 1, 0x65, 0, 0, 0, 7}, H264SW_NOK, 8, {}},
      {"no start code at all", {0, 0, 0, 0, 0}, H264SW_NOK, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buf = c.in;
    h264swBitReader r;
    uint32_t read = 12345;
    EXPECT_EQ(h264swExtractNalUnit(buf.data(), static_cast<uint32_t>(buf.size()), &r, &read), c.rc);
    EXPECT_EQ(read, c.bytesRead);
    if (c.rc != H264SW_OK) continue;
    EXPECT_EQ(Bytes(r.strmBuffStart, r.strmBuffStart + r.strmBuffSize), c.payload);
  }
}

// Where a byte stream's first unit ends, found one byte at a time: its payload (escapes still
// in), how far the caller moves on, whether it has an escape (00 00 03) and whether a zero run
// of three or more met a byte other than a start code's 1. The buffer starts with a start code.
struct PlainUnit {
  size_t start = 0, size = 0, read = 0;
  bool escapes = false, invalid = false;
};
PlainUnit plainUnitEnd(const Bytes& b) {
  PlainUnit u;
  size_t i = 2, zeros = 2;
  while (!(b[i] == 1 && zeros >= 2)) zeros = b[i++] == 0 ? zeros + 1 : 0;
  u.start = ++i;
  zeros = 0;
  for (;; ++i) {
    if (i == b.size()) {
      u.size = b.size() - u.start - zeros;
      u.read = b.size();
      return u;
    }
    if (b[i] == 0) {
      ++zeros;
      continue;
    }
    if (b[i] == 3 && zeros == 2) u.escapes = true;
    if (b[i] == 1 && zeros >= 2) {
      u.size = i - u.start - zeros;
      u.read = u.start + u.size + (zeros > 3 ? zeros - 3 : 0);
      return u;
    }
    if (zeros >= 3) u.invalid = true;
    zeros = 0;
  }
}

// Random units with long runs of non-zero bytes and zeros, escapes and start codes at every
// alignment: the unit found, how far the caller moves on and the payload after escape removal
// are those of the plain byte scan.
TEST(H264swByteStream, ExtractionEqualsThePlainScan) {
  std::mt19937 rng(64);
  const uint8_t alphabet[] = {0, 0, 0, 1, 2, 3, 4, 0x41, 0x80, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    Bytes buf = {0, 0, 1};
    const size_t n = 1 + rng() % 48;
    const bool longRuns = round % 2 == 0;  // mostly non-zero bytes
    for (size_t k = 0; k < n; ++k) {
      const uint8_t v = alphabet[rng() % sizeof(alphabet)];
      buf.push_back(longRuns && v == 0 && rng() % 4 != 0 ? static_cast<uint8_t>(0x20 + k) : v);
    }
    if (round % 3 == 0) buf.insert(buf.end(), {0, 0, 1, 0x41});  // a next unit
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const PlainUnit want = plainUnitEnd(buf);
    // The payload with its escapes removed, or failure, by the byte rules (checked when the unit
    // has escapes to remove).
    Bytes payload;
    bool bad = want.invalid;
    size_t zeros = 0;
    for (size_t i = want.start; i < want.start + want.size && !bad; ++i) {
      if (!want.escapes) {
        payload.push_back(buf[i]);
        continue;
      }
      const uint8_t v = buf[i];
      if (zeros >= 2 && v == 3) {
        bad = i + 1 == want.start + want.size || buf[i + 1] > 3;
        zeros = 0;
        continue;
      }
      bad = zeros >= 2 && v <= 2;
      payload.push_back(v);
      zeros = v == 0 ? zeros + 1 : 0;
    }
    Bytes work = buf;
    h264swBitReader r;
    uint32_t read = 0;
    const uint32_t rc = h264swExtractNalUnit(work.data(), static_cast<uint32_t>(work.size()), &r, &read);
    ASSERT_EQ(read, want.read);
    ASSERT_EQ(rc, bad ? H264SW_NOK : H264SW_OK);
    if (!bad) {
      ASSERT_EQ(Bytes(r.strmBuffStart, r.strmBuffStart + r.strmBuffSize), payload);
    }
  }
}

// A small stream: SPS 0, PPS 0 and slices of W x H macroblocks.
struct Stream {
  vyn::test::Sps sps;
  vyn::test::Pps pps;
  Stream(uint32_t w, uint32_t h) {
    sps.pic_width_in_mbs_minus1 = w - 1;
    sps.pic_height_in_map_units_minus1 = h - 1;
  }
  Bytes headers() const {
    Bytes out = vyn::test::spsNal(sps);
    Bytes p = vyn::test::ppsNal(pps, sps);
    out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  vyn::test::SliceHeader header(uint32_t idrPicId = 0, uint32_t first = 0) const {
    vyn::test::SliceHeader sh;
    sh.idr_pic_id = idrPicId;
    sh.first_mb_in_slice = first;
    sh.disable_deblocking_filter_idc = 1;
    return sh;
  }
  // An I slice whose macroblock data are `bits`.
  Bytes slice(const vyn::test::SliceHeader& sh, const std::string& bits) const {
    BitWriter w;
    vyn::test::writeSliceHeader(w, sh, sps, pps);
    w.bits(bits);
    w.trailingBits();
    return vyn::test::nalUnit(sh.nal_ref_idc, sh.nal_unit_type, w.data());
  }
  Bytes pcm(const vyn::test::SliceHeader& sh, uint32_t count, uint8_t value) const {
    return vyn::test::pcmSliceNal(sh, sps, pps, count,
                                  [value](uint32_t, int, int) { return value; });
  }
};

struct Decoder {
  h264swStorage* s = h264swAlloc();
  Decoder() { EXPECT_EQ(h264swInit(s, 1), 0u); }
  ~Decoder() {
    h264swShutdown(s);
    h264swFree(s);
  }
  h264swResult call(Bytes& b, uint32_t* read) {
    return h264swDecode(s, b.data(), static_cast<uint32_t>(b.size()), 7, read);
  }
  // Feeds the buffer the way the presenter does; returns the results in order.
  std::vector<h264swResult> feed(Bytes& b) {
    std::vector<h264swResult> out;
    uint8_t* p = b.data();
    uint32_t len = static_cast<uint32_t>(b.size());
    for (int guard = 0; len > 0 && guard < 1000; ++guard) {
      uint32_t read = 0;
      h264swResult rc = h264swDecode(s, p, len, 7, &read);
      out.push_back(rc);
      EXPECT_LE(read, len);
      if (read == 0 && rc != H264SW_HEADERS_READY && rc != H264SW_PICTURE_READY) break;
      p += read;
      len -= read;
    }
    return out;
  }
  std::vector<uint8_t*> pictures() {
    std::vector<uint8_t*> out;
    uint32_t id, idr, err;
    while (uint8_t* pic = h264swNextOutputPicture(s, &id, &idr, &err)) out.push_back(pic);
    return out;
  }
};

Bytes aud() { return {0, 0, 0, 1, 9, 0xF0}; }

TEST(H264swDecoder, FirstSliceReportsHeadersThenDecodesOnReentry) {
  Stream st(2, 2);
  Decoder d;
  Bytes hdr = st.headers();
  EXPECT_EQ(d.feed(hdr), (std::vector<h264swResult>{H264SW_NAL_CONSUMED, H264SW_NAL_CONSUMED}));
  Bytes slice = st.pcm(st.header(), 4, 77);
  uint32_t read = 99;
  // SPS id 0 equals the initial previous id: the first activation is still reported.
  ASSERT_EQ(d.call(slice, &read), H264SW_HEADERS_READY);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(h264swPicWidth(d.s), 2u);
  EXPECT_EQ(h264swPicHeight(d.s), 2u);
  ASSERT_EQ(d.call(slice, &read), H264SW_PICTURE_READY);
  EXPECT_EQ(read, slice.size());
  std::vector<uint8_t*> pics = d.pictures();
  ASSERT_EQ(pics.size(), 1u);
  for (uint32_t i = 0; i < 4 * 384; ++i) ASSERT_EQ(pics[0][i], 77) << i;
  // I_PCM: QP 0 in the stored state.
  EXPECT_EQ(d.s->mb[0].qpY, 0u);
}

TEST(H264swDecoder, BoundaryWhileActivationPendingDoesNotStickAndAnotherPointerIsNotReused) {
  Stream st(2, 2);
  Decoder d;
  Bytes hdr = st.headers();
  d.feed(hdr);
  Bytes slice = st.pcm(st.header(0), 4, 50);
  uint32_t read;
  ASSERT_EQ(d.call(slice, &read), H264SW_HEADERS_READY);
  // Another buffer instead of the repeated one: it is extracted anew (a delimiter), not the
  // saved slice; the unfinished picture is dropped.
  Bytes delim = aud();
  EXPECT_EQ(d.call(delim, &read), H264SW_NAL_CONSUMED);
  EXPECT_EQ(read, delim.size());
  // Later slices decode, one picture each.
  for (uint32_t idr = 0; idr < 3; ++idr) {
    SCOPED_TRACE(idr);
    Bytes s2 = st.pcm(st.header(idr + 1), 4, static_cast<uint8_t>(60 + idr));
    std::vector<h264swResult> rc = d.feed(s2);
    ASSERT_FALSE(rc.empty());
    EXPECT_EQ(rc.back(), H264SW_PICTURE_READY);
    for (h264swResult r : rc) EXPECT_NE(r, H264SW_STREAM_ERROR);
    std::vector<uint8_t*> pics = d.pictures();
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_EQ(pics[0][0], 60 + idr);
  }
}

// After H264SW_HEADERS_READY the kept unit's escapes are already gone from the caller's buffer:
// the repeated call with the same pointer takes the kept unit even when the length differs
// (more bytes arrived behind it, or the caller cut the buffer after the unit), never a new
// extraction from the changed bytes. A slice of zero I_PCM samples is mostly escapes.
TEST(H264swDecoder, ReentryWithTheSamePointerAndAnotherLengthTakesTheKeptUnit) {
  Stream st(2, 2);
  const Bytes slice = st.pcm(st.header(), 4, 0);
  Bytes buf = slice;
  const Bytes delim = aud();
  buf.insert(buf.end(), delim.begin(), delim.end());
  const uint32_t sliceLen = static_cast<uint32_t>(slice.size());
  const uint32_t bufLen = static_cast<uint32_t>(buf.size());
  ASSERT_GT(std::count(slice.begin(), slice.end(), 3), 100);
  struct Case {
    const char* name;
    uint32_t first, again;
  };
  for (const Case& c : {Case{"the buffer grew", sliceLen, bufLen},
                        Case{"the buffer was cut after the unit", bufLen, sliceLen}}) {
    SCOPED_TRACE(c.name);
    Decoder d;
    Bytes hdr = st.headers();
    d.feed(hdr);
    Bytes b = buf;
    uint32_t read = 99;
    ASSERT_EQ(h264swDecode(d.s, b.data(), c.first, 7, &read), H264SW_HEADERS_READY);
    EXPECT_EQ(read, 0u);
    ASSERT_EQ(h264swDecode(d.s, b.data(), c.again, 7, &read), H264SW_PICTURE_READY);
    EXPECT_EQ(read, sliceLen);
    uint32_t id, idr, err = 99;
    uint8_t* pic = h264swNextOutputPicture(d.s, &id, &idr, &err);
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(err, 0u);
    for (uint32_t i = 0; i < 4 * 384; ++i) ASSERT_EQ(pic[i], 0) << i;
  }
}

TEST(H264swDecoder, DelimiterAfterAnIncompletePictureFinishesItAndIsThenConsumed) {
  Stream st(2, 2);
  Decoder d;
  Bytes hdr = st.headers();
  d.feed(hdr);
  Bytes half = st.pcm(st.header(), 2, 90);
  EXPECT_EQ(d.feed(half), (std::vector<h264swResult>{H264SW_HEADERS_READY, H264SW_NAL_CONSUMED}));
  Bytes delim = aud();
  uint32_t read = 99;
  ASSERT_EQ(d.call(delim, &read), H264SW_PICTURE_READY);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(d.pictures().size(), 1u);
  ASSERT_EQ(d.call(delim, &read), H264SW_NAL_CONSUMED);
  EXPECT_EQ(read, delim.size());
}

// Macroblock data of an Intra 16x16 macroblock with prediction `mode`, no residual but the
// DC block (empty, nC 0 class) and the given mb_qp_delta.
std::string intra16(uint32_t mode, int32_t qpDelta, const std::string& dcBlock = "1") {
  BitWriter w;
  w.ue(1 + mode);  // I_16x16_<mode>_0_0
  w.ue(0);     // chroma DC prediction
  w.se(qpDelta);
  std::string bits;
  const Bytes& b = w.data();
  for (uint64_t i = 0; i < w.bitCount(); ++i) bits += (b[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
  return bits + dcBlock;
}

TEST(H264swDecoder, QpDeltaWrapsAroundTheRange) {
  struct Case {
    int32_t sliceQp;
    int32_t delta;
    uint32_t qp;
  } cases[] = {{40, 25, 13}, {10, -26, 36}, {26, 0, 26}, {51, 1, 0}, {0, -1, 51}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sliceQp * 100 + c.delta);
    Stream st(1, 1);
    Decoder d;
    Bytes hdr = st.headers();
    d.feed(hdr);
    vyn::test::SliceHeader sh = st.header();
    sh.slice_qp_delta = c.sliceQp - 26;
    Bytes s = st.slice(sh, intra16(2, c.delta));
    std::vector<h264swResult> rcs = d.feed(s);
    std::string all;
    for (auto r : rcs) all += std::to_string(r) + " ";
    EXPECT_EQ(rcs.back(), H264SW_PICTURE_READY) << all;
    EXPECT_EQ(d.s->mb[0].qpY, c.qp);
  }
}

TEST(H264swDecoder, CornerPredictionAndTopRowFailure) {
  Stream st(1, 1);
  Decoder d;
  Bytes hdr = st.headers();
  d.feed(hdr);
  // Vertical prediction in the top row fails the slice.
  Bytes vertical = st.slice(st.header(0), intra16(0, 0));
  EXPECT_EQ(d.feed(vertical).back(), H264SW_STREAM_ERROR);
  // DC prediction without neighbours predicts 128 (the failed picture is finished first).
  Bytes dc = st.slice(st.header(1), intra16(2, 0));
  std::vector<h264swResult> rc = d.feed(dc);
  EXPECT_EQ(rc.back(), H264SW_PICTURE_READY);
  d.pictures();
  // The last picture is the DC one.
  Bytes delim = aud();
  d.feed(delim);
  uint8_t* pic = d.s->currImage.data;
  ASSERT_NE(pic, nullptr);
  for (uint32_t i = 0; i < 384; ++i) ASSERT_EQ(pic[i], 128) << i;
}

TEST(H264swDecoder, PcmKeepsTheRunningQp) {
  // Macroblock 0 is I_PCM (100 everywhere), macroblock 1 an Intra 16x16 DC macroblock with a
  // single DC level of 1 at the slice QP 28: +1 on the left neighbour's 100. With the QP taken
  // as 0 after the PCM macroblock the level would vanish.
  Stream st(2, 1);
  Decoder d;
  Bytes hdr = st.headers();
  d.feed(hdr);
  vyn::test::SliceHeader sh = st.header();
  sh.slice_qp_delta = 2;
  BitWriter w;
  vyn::test::writeSliceHeader(w, sh, st.sps, st.pps);
  w.ue(25);
  w.alignZero();
  for (int i = 0; i < 384; ++i) w.u(8, 100);
  // nC of the DC block: the PCM neighbour counts 16 -> 6-bit code, one trailing one.
  w.bits(intra16(2, 0, "000001" "0" "1"));
  w.trailingBits();
  Bytes s = vyn::test::nalUnit(sh.nal_ref_idc, sh.nal_unit_type, w.data());
  ASSERT_EQ(d.feed(s).back(), H264SW_PICTURE_READY);
  EXPECT_EQ(d.s->mb[0].qpY, 0u);
  EXPECT_EQ(d.s->mb[1].qpY, 28u);
  std::vector<uint8_t*> pics = d.pictures();
  ASSERT_EQ(pics.size(), 1u);
  const uint8_t* y = pics[0];
  for (int row = 0; row < 16; ++row) {
    for (int x = 0; x < 16; ++x) ASSERT_EQ(y[row * 32 + x], 100);
    for (int x = 16; x < 32; ++x) ASSERT_EQ(y[row * 32 + x], 101) << row << "," << x;
  }
}

// Intra 4x4 predictions on a hand-made macroblock state.
struct Intra4x4Fixture {
  h264swMbState mb{}, above{}, left{}, aboveLeft{};
  h264swMbLayer layer{};
  uint8_t pred[384] = {};
  uint8_t abovePels[21] = {};
  uint8_t leftPels[16] = {};
  Intra4x4Fixture() {
    mb.mbType = H264SW_I_NXN;
    mb.sliceId = above.sliceId = left.sliceId = aboveLeft.sliceId = 1;
    above.mbType = left.mbType = aboveLeft.mbType = H264SW_I_NXN;
    for (int b = 0; b < 16; ++b) {
      above.intra4x4PredMode[b] = left.intra4x4PredMode[b] = aboveLeft.intra4x4PredMode[b] = 2;
      layer.mbPred.prevIntra4x4PredModeFlag[b] = 1;
    }
    for (auto& row : layer.residual.level) row[0] = H264SW_NO_RESIDUAL;
    layer.mbType = H264SW_I_NXN;
  }
};

TEST(H264swIntra, Block5UsesTheFourthAboveSampleWithoutTheAboveRightMacroblock) {
  Intra4x4Fixture f;
  f.mb.mbA = &f.left;
  f.mb.mbB = &f.above;
  f.mb.mbD = &f.aboveLeft;
  f.mb.mbC = nullptr;
  const uint8_t row[4] = {10, 20, 30, 40};
  for (int i = 0; i < 16; ++i) f.abovePels[1 + i] = i >= 12 ? row[i - 12] : 50;
  for (int i = 17; i < 21; ++i) f.abovePels[i] = 250;  // must not be used
  f.layer.mbPred.prevIntra4x4PredModeFlag[5] = 0;
  f.layer.mbPred.remIntra4x4PredMode[5] = 2;  // predicted 2, so diagonal down-left (3)
  ASSERT_EQ(h264swIntra4x4Prediction(&f.mb, f.pred, &f.layer, f.abovePels, f.leftPels, 0),
            H264SW_OK);
  EXPECT_EQ(f.mb.intra4x4PredMode[5], 3);
  const uint8_t expect[4][4] = {{20, 30, 38, 40}, {30, 38, 40, 40}, {38, 40, 40, 40},
                                {40, 40, 40, 40}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(f.pred[y * 16 + 12 + x], expect[y][x]) << x << "," << y;
}

TEST(H264swIntra, ConstrainedIntraTreatsAnInterNeighbourAsMissing) {
  for (uint32_t constrained : {0u, 1u}) {
    SCOPED_TRACE(constrained);
    Intra4x4Fixture f;
    f.left.mbType = 1;  // P_L0_16x16
    f.left.intra4x4PredMode[5] = 0;
    f.mb.mbA = &f.left;
    // Block 0 codes horizontal (rem 1 below the predicted DC).
    f.layer.mbPred.prevIntra4x4PredModeFlag[0] = 0;
    f.layer.mbPred.remIntra4x4PredMode[0] = 1;
    const uint32_t rc =
        h264swIntra4x4Prediction(&f.mb, f.pred, &f.layer, f.abovePels, f.leftPels, constrained);
    EXPECT_EQ(rc, constrained ? H264SW_NOK : H264SW_OK);
    EXPECT_EQ(f.mb.intra4x4PredMode[0], 1);
  }
}

TEST(H264swIntra, ResidualIsClippedThroughTheTable) {
  uint8_t block[4 * 4];
  int32_t res[16];
  std::memset(block, 255, sizeof(block));
  for (int32_t& r : res) r = -512;
  h264swAddResidual(block, res, 4);
  for (uint8_t v : block) EXPECT_EQ(v, 0);
  std::memset(block, 0, sizeof(block));
  for (int32_t& r : res) r = 511;
  h264swAddResidual(block, res, 4);
  for (uint8_t v : block) EXPECT_EQ(v, 255);
  EXPECT_EQ(get_h264swClip()[0], 0);
  EXPECT_EQ(get_h264swClip()[512 + 77], 77);
  EXPECT_EQ(get_h264swClip()[1279], 255);
}

}  // namespace
