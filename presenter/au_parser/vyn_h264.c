/* The presenter's access-unit parser: syntax layer (bit reader, NAL walk, parameter sets, slice
 * headers) and picture layer (checks, order counts, reference marking, slots, picture
 * parameters). See vyn_h264.h for the contract. */
#include "vyn_h264.h"

#include <string.h>

/* ---- helpers ---------------------------------------------------------------------------- */

/* The low 32 bits of a 64-bit result, as a signed value (no signed overflow anywhere). */
static int32_t lo32(int64_t v) {
  /* Conversion to unsigned is defined as modulo 2^32, but converting a large unsigned value
     straight to int32_t is not portable, so the upper half is shifted down arithmetically:
     0xffffffff gives 0x7fffffff - 0x7fffffff - 1 = -1. */
  uint32_t u = (uint32_t)(uint64_t)v;
  return u <= 0x7fffffffu ? (int32_t)u : (int32_t)(u - 0x80000000u) - 0x7fffffff - 1;
}

/* Longer text is cut at VYN_H264_ERROR_LEN - 1 characters so that the terminator still fits. The
   text stays in the state until the next vyn_h264_decode_au call clears it. */
static void set_error(vyn_h264_state* s, const char* text) {
  size_t n = 0;
  while (text[n] && n < VYN_H264_ERROR_LEN - 1) {
    s->error[n] = text[n];
    ++n;
  }
  s->error[n] = '\0';
}

/* ---- bit reader ------------------------------------------------------------------------- */

int br_u1(vyn_h264_bits* b) {
  /* At a byte boundary after two or more zero bytes, a 0x03 is an emulation prevention byte and no
     payload. In 00 00 03 01 the reader drops the 03 and goes on with the bits of 01. Without this,
     later fields would be read eight bits off. */
  if (b->bit == 7 && b->zeros >= 2) {
    if (b->pos >= b->size) {
      b->overrun = 1;
      return 0;
    }
    if (b->data[b->pos] == 0x03) {
      ++b->pos;
      b->zeros = 0;
    } else {
      /* The byte is ordinary payload. Its top bit is returned here, and the other seven come
         through the normal path below, which also updates the zero count when the byte is used up. */
      b->bit = 6;
      return (b->data[b->pos] >> 7) & 1;
    }
  }
  if (b->pos >= b->size) {
    /* The flag is sticky and the missing bit reads as 0. Callers can therefore read a run of
       fields and test overrun once, but must do so before they store or trust the values. */
    b->overrun = 1;
    return 0;
  }
  uint8_t byte = b->data[b->pos];
  int v = (byte >> b->bit) & 1;
  if (b->bit == 0) {
    ++b->pos;
    b->bit = 7;
    /* Counts whole zero bytes in a row. Any other byte restarts the count, so zero bits spread
       over two non-zero bytes do not trigger the 0x03 test. */
    b->zeros = byte == 0x00 ? b->zeros + 1 : 0;
  } else {
    --b->bit;
  }
  return v;
}

/* Most significant bit first. The value is built unsigned, so n may be as large as 32 without a
   signed shift. */
static uint32_t read_bits(vyn_h264_bits* b, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 1) | (uint32_t)br_u1(b);
  return v;
}

int br_u(vyn_h264_bits* b, int n) { return (int)read_bits(b, n); }

/* Exp-Golomb code: k leading zeros, a 1, then k more bits, with the value 2^k - 1 plus those bits.
   The bits 00101 give k = 2 and a rest of 1, so 3 + 1 = 4. */
static uint32_t read_ue(vyn_h264_bits* b) {
  int k = 0;
  while (k < 32) {
    int bit = br_u1(b);
    if (b->overrun) return 0;
    if (bit) break;
    ++k;
  }
  /* 32 leading zeros would need a shift by 32, which is undefined, and a value wider than 32 bits.
     It is reported through the overrun flag, so callers have one failure to test for. */
  if (k == 32) {
    b->overrun = 1;
    return 0;
  }
  if (k == 0) return 0;
  uint32_t v = read_bits(b, k);
  return ((1u << k) - 1u) + v;
}

/* Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2. The largest code, 2^32 - 2, gives
   -(2^31 - 1), so the negation cannot overflow. */
static int32_t read_se(vyn_h264_bits* b) {
  uint32_t k = read_ue(b);
  if (k & 1u) return (int32_t)((k >> 1) + 1u);
  return -(int32_t)(k >> 1);
}

int br_ue(vyn_h264_bits* b) { return (int)read_ue(b); }
int br_se(vyn_h264_bits* b) { return read_se(b); }

static void bits_init(vyn_h264_bits* b, const uint8_t* data, uint32_t size) {
  b->data = data;
  b->size = size;
  b->pos = 0;
  b->bit = 7;
  b->zeros = 0;
  b->overrun = 0;
}

/* more_rbsp_data() on the raw payload: is there anything before the stop bit? */
static int more_rbsp_data(const vyn_h264_bits* b) {
  /* Works on raw bytes without moving the reader. Zero bytes at the end are padding, so the last
     non-zero byte is the one that holds the stop bit. */
  uint32_t last = b->size;
  while (last > 0 && b->data[last - 1] == 0x00) --last;
  if (last == 0) return 0;
  --last; /* the last non-zero byte */
  if (last < b->pos) return 0;
  if (last > b->pos) return 1;
  uint8_t byte = b->data[last];
  int stop = 0;
  while (!((byte >> stop) & 1)) ++stop;
  /* The lowest set bit is the stop bit and b->bit is the next bit to read, so data is left when
     the stop bit lies below it. For the byte 0x68 the stop bit is bit 3: with b->bit at 4 one bit
     is left, with b->bit at 3 none. */
  return stop < b->bit;
}

/* Scaling lists are read and dropped; a list ends early once nextScale is 0. */
static void skip_scaling_list(vyn_h264_bits* b, int size) {
  /* Both start at 8, the value from which the first delta counts. The results are thrown away, but
     they must be tracked because they decide how many deltas the stream holds. */
  uint32_t last = 8, next = 8;
  for (int j = 0; j < size && !b->overrun; ++j) {
    if (next != 0) {
      int32_t delta = read_se(b);
      /* Adding in unsigned arithmetic makes a negative delta wrap correctly under the mask: last 8
         and delta -8 give 256 & 255 = 0. From then on the loop reads nothing for the remaining
         entries. */
      next = (last + (uint32_t)delta + 256u) & 255u;
    }
    last = next == 0 ? last : next;
  }
}

static void skip_scaling_lists(vyn_h264_bits* b, int count) {
  /* A list whose present flag is 0 has no further bits. The first six lists have 16 entries, the
     later ones 64. */
  for (int i = 0; i < count && !b->overrun; ++i)
    if (br_u1(b)) skip_scaling_list(b, i < 6 ? 16 : 64);
}

/* ---- parameter sets --------------------------------------------------------------------- */

static int profile_has_chroma_format(int32_t profile) {
  /* These profiles carry the extra chroma, bit depth and scaling fields in their SPS. A profile
     missing here would have those bits taken for log2_max_frame_num and everything after it. */
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
      return 1;
    default:
      return 0;
  }
}

/* 0 when stored, -1 when refused (the stored set of that id is left as it was). */
static int parse_sps(vyn_h264_state* s, vyn_h264_bits* b) {
  /* The set is built in a local and copied into the state as the last step, so an early return
     cannot leave a half-written set behind. */
  vyn_h264_sps t;
  memset(&t, 0, sizeof t);
  t.profile_idc = (int32_t)read_bits(b, 8);
  (void)read_bits(b, 8); /* constraint flags and reserved bits */
  t.level_idc = (int32_t)read_bits(b, 8);
  uint32_t id = read_ue(b);
  if (id > 31) return -1;
  /* Profiles without the field are 4:2:0, which is format 1. parse_slice relies on this value to
     know whether chroma weights are present. */
  t.chroma_format_idc = 1;
  if (profile_has_chroma_format(t.profile_idc)) {
    uint32_t chroma = read_ue(b);
    t.chroma_format_idc = (int32_t)chroma;
    if (chroma == 3) (void)br_u1(b); /* separate_colour_plane_flag */
    (void)read_ue(b);                /* bit_depth_luma_minus8 */
    (void)read_ue(b);                /* bit_depth_chroma_minus8 */
    (void)br_u1(b);                  /* qpprime_y_zero_transform_bypass_flag */
    /* The flag is kept although the lists are dropped, because vyn_h264_decode_au refuses pictures
       that use such a set. */
    t.seq_scaling_matrix_present_flag = br_u1(b);
    if (t.seq_scaling_matrix_present_flag) skip_scaling_lists(b, chroma == 3 ? 12 : 8);
  }
  uint32_t log2_frame_num_minus4 = read_ue(b);
  uint32_t poc_type = read_ue(b);
  if (poc_type > 2) return -1;
  t.pic_order_cnt_type = (int32_t)poc_type;
  if (poc_type == 0) {
    /* Used as a bit count and a shift: above 16 bits it is no H.264 stream. */
    uint32_t lsb_minus4 = read_ue(b);
    if (lsb_minus4 > 12) return -1;
    t.log2_max_pic_order_cnt_lsb = (int32_t)lsb_minus4 + 4;
  } else if (poc_type == 1) {
    t.delta_pic_order_always_zero_flag = br_u1(b);
    t.offset_for_non_ref_pic = read_se(b);
    t.offset_for_top_to_bottom_field = read_se(b);
    uint32_t cycle = read_ue(b);
    /* Must come before the loop, since the count bounds the index into offset_for_ref_frame. */
    if (cycle > 255) return -1;
    t.num_ref_frames_in_pic_order_cnt_cycle = (int32_t)cycle;
    for (uint32_t i = 0; i < cycle && !b->overrun; ++i) t.offset_for_ref_frame[i] = read_se(b);
  }
  uint32_t max_refs = read_ue(b);
  t.gaps_in_frame_num_value_allowed_flag = br_u1(b);
  uint32_t width_minus1 = read_ue(b);
  uint32_t height_minus1 = read_ue(b);
  t.frame_mbs_only_flag = br_u1(b);
  if (!t.frame_mbs_only_flag) t.mb_adaptive_frame_field_flag = br_u1(b);
  t.direct_8x8_inference_flag = br_u1(b);
  uint32_t crop[4] = {0, 0, 0, 0};
  if (br_u1(b))
    for (int i = 0; i < 4; ++i) crop[i] = read_ue(b);

  /* One test covers the fields read so far, as a read past the end would have left zeros in them.
     The limit of 12 keeps log2_max_frame_num between 4 and 16, which later code uses as a bit
     count and as a shift. */
  if (b->overrun || max_refs > 16 || log2_frame_num_minus4 > 12) return -1;
  /* A picture of 0 or more than 256 macroblocks a side, or a crop that leaves no pixel, would
   * give a shown size the display cannot take. */
  if (width_minus1 > 255 || height_minus1 > 255) return -1;
  /* 64-bit arithmetic is needed because a crop value can be close to 2^32 and the doubled sum
     would wrap. For 120 by 68 macroblocks the size is 1920 by 1088, and a bottom crop of 4 takes
     off 8 lines, leaving 1080. */
  uint64_t w16 = 16u * ((uint64_t)width_minus1 + 1u);
  uint64_t h16 = 16u * ((uint64_t)height_minus1 + 1u);
  if (2u * ((uint64_t)crop[0] + crop[1]) >= w16 || 2u * ((uint64_t)crop[2] + crop[3]) >= h16)
    return -1;
  t.max_num_ref_frames = (int32_t)max_refs;
  t.log2_max_frame_num = (int32_t)log2_frame_num_minus4 + 4;
  t.width_mbs = (int32_t)width_minus1 + 1;
  t.height_map_units = (int32_t)height_minus1 + 1;
  t.frame_crop_left_offset = (int32_t)crop[0];
  t.frame_crop_right_offset = (int32_t)crop[1];
  t.frame_crop_top_offset = (int32_t)crop[2];
  t.frame_crop_bottom_offset = (int32_t)crop[3];
  t.present = 1;
  /* Replaces a stored set of the same id at once. Slices parsed later, even in the same access
     unit, see the new values. */
  s->sps[id] = t;
  return 0;
}

/* Follows the same scheme as parse_sps: 0 when stored, -1 when refused with the old set kept. The
   SPS it names need not have arrived yet, because parse_slice checks for it when the PPS is used. */
static int parse_pps(vyn_h264_state* s, vyn_h264_bits* b) {
  vyn_h264_pps t;
  memset(&t, 0, sizeof t);
  uint32_t id = read_ue(b);
  if (id > 255) return -1;
  uint32_t sps_id = read_ue(b);
  if (sps_id > 31) return -1;
  t.seq_parameter_set_id = (int32_t)sps_id;
  t.entropy_coding_mode_flag = br_u1(b);
  t.bottom_field_pic_order_in_frame_present_flag = br_u1(b);
  if (read_ue(b) != 0) return -1; /* slice groups */
  t.num_slice_groups = 1;
  /* H.264 allows at most 32 active references per list. */
  uint32_t l0_minus1 = read_ue(b);
  uint32_t l1_minus1 = read_ue(b);
  if (l0_minus1 > 31 || l1_minus1 > 31) return -1;
  t.num_ref_idx_l0_default = (int32_t)l0_minus1 + 1;
  t.num_ref_idx_l1_default = (int32_t)l1_minus1 + 1;
  t.weighted_pred_flag = br_u1(b);
  t.weighted_bipred_idc = (int32_t)read_bits(b, 2);
  t.pic_init_qp_minus26 = read_se(b);
  (void)read_se(b); /* pic_init_qs_minus26 */
  t.chroma_qp_index_offset = read_se(b);
  t.deblocking_filter_control_present_flag = br_u1(b);
  t.constrained_intra_pred_flag = br_u1(b);
  t.redundant_pic_cnt_present_flag = br_u1(b);
  /* The second offset is in the optional tail. Without the tail it equals the first, so it is set
     before the test and overwritten if the tail is there. */
  t.second_chroma_qp_index_offset = t.chroma_qp_index_offset;
  /* The overrun test goes first because more_rbsp_data compares positions in the payload, which
     says nothing useful after a failed read. */
  if (!b->overrun && more_rbsp_data(b)) {
    t.transform_8x8_mode_flag = br_u1(b);
    t.pic_scaling_matrix_present_flag = br_u1(b);
    if (t.pic_scaling_matrix_present_flag)
      skip_scaling_lists(b, 6 + 2 * t.transform_8x8_mode_flag);
    t.second_chroma_qp_index_offset = read_se(b);
  }
  if (b->overrun) return -1;
  t.present = 1;
  s->pps[id] = t;
  return 0;
}

/* ---- slice header ----------------------------------------------------------------------- */

static void skip_list_modification(vyn_h264_bits* b) {
  /* A cleared flag means no modifications. Otherwise pairs of an operation and its argument follow
     until operation 3, which has no argument. Nothing is stored, but the bits must be consumed to
     reach the marking syntax. */
  if (!br_u1(b)) return;
  for (int pairs = 0; pairs < 40 && !b->overrun; ++pairs) {
    if (read_ue(b) == 3) return;
    (void)read_ue(b);
  }
}

/* For each reference, a luma flag is followed by a weight and an offset, and a chroma flag by two
   such pairs. With chroma 0 the chroma flag is not in the stream, so it must not be read. */
static void skip_weights(vyn_h264_bits* b, uint32_t count, int chroma) {
  for (uint32_t i = 0; i < count && !b->overrun; ++i) {
    if (br_u1(b)) {
      (void)read_se(b);
      (void)read_se(b);
    }
    if (chroma && br_u1(b))
      for (int j = 0; j < 4; ++j) (void)read_se(b);
  }
}

int parse_slice(vyn_h264_state* s, vyn_h264_bits* b, int nal_unit_type, int nal_ref_idc,
                vyn_h264_slice_hdr* out) {
  /* vyn_h264_decode_au hands the same scratch header to every slice after the first, so values of
     the previous slice have to go. Fields absent from the stream then read as 0. */
  memset(out, 0, sizeof *out);
  out->first_mb_in_slice = (int32_t)read_ue(b);
  uint32_t type = read_ue(b);
  if (type > 9) return -1;
  /* Types 5 to 9 mean the same as 0 to 4, with the added promise that the whole picture uses that
     type, so 7 becomes 2. */
  out->slice_type = (int32_t)(type % 5);
  uint32_t pps_id = read_ue(b);
  /* The lengths and presence of the fields below depend on the PPS and its SPS, so both must be
     stored before the slice arrives. The range test has to stand before the array access. */
  if (pps_id > 255 || !s->pps[pps_id].present) return -1;
  const vyn_h264_pps* pps = &s->pps[pps_id];
  const vyn_h264_sps* sps = &s->sps[pps->seq_parameter_set_id];
  if (!sps->present) return -1;
  out->pic_parameter_set_id = (int32_t)pps_id;
  out->frame_num = (int32_t)read_bits(b, sps->log2_max_frame_num);
  if (!sps->frame_mbs_only_flag) {
    out->field_pic_flag = br_u1(b);
    if (out->field_pic_flag) out->bottom_field_flag = br_u1(b);
  }
  if (nal_unit_type == 5) out->idr_pic_id = (int32_t)read_ue(b);
  if (sps->pic_order_cnt_type == 0) {
    /* The bottom delta is read just when the PPS announces it and the slice is a frame. Otherwise
       it stays 0 and picture_order_count gives both fields the same count. */
    out->pic_order_cnt_lsb = (int32_t)read_bits(b, sps->log2_max_pic_order_cnt_lsb);
    if (pps->bottom_field_pic_order_in_frame_present_flag && !out->field_pic_flag)
      out->delta_pic_order_cnt_bottom = read_se(b);
  } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    out->delta_pic_order_cnt[0] = read_se(b);
    if (pps->bottom_field_pic_order_in_frame_present_flag && !out->field_pic_flag)
      out->delta_pic_order_cnt[1] = read_se(b);
  }
  if (pps->redundant_pic_cnt_present_flag) (void)read_ue(b);
  int st = out->slice_type;
  if (st == VYN_H264_B) (void)br_u1(b); /* direct_spatial_mv_pred_flag */
  /* The PPS defaults hold unless the slice overrides them. The counts matter here because they
     tell skip_weights how many entries to step over. */
  uint32_t l0 = (uint32_t)pps->num_ref_idx_l0_default;
  uint32_t l1 = (uint32_t)pps->num_ref_idx_l1_default;
  if (st == VYN_H264_P || st == VYN_H264_SP || st == VYN_H264_B) {
    if (br_u1(b)) {
      /* At most 32 active references per list, as in H.264. */
      uint32_t l0_minus1 = read_ue(b);
      if (l0_minus1 > 31) return -1;
      l0 = l0_minus1 + 1;
      if (st == VYN_H264_B) {
        uint32_t l1_minus1 = read_ue(b);
        if (l1_minus1 > 31) return -1;
        l1 = l1_minus1 + 1;
      }
    }
  }
  if (st != VYN_H264_I && st != VYN_H264_SI) {
    skip_list_modification(b);
    if (st == VYN_H264_B) skip_list_modification(b);
  }
  /* An explicit weight table is sent for P and SP slices with weighted_pred_flag, and for B slices
     just when weighted_bipred_idc is 1. The other modes have no table, and trying to skip one
     would misplace the marking syntax. */
  if ((pps->weighted_pred_flag && (st == VYN_H264_P || st == VYN_H264_SP)) ||
      (pps->weighted_bipred_idc == 1 && st == VYN_H264_B)) {
    int chroma = sps->chroma_format_idc != 0;
    (void)read_ue(b); /* luma_log2_weight_denom */
    if (chroma) (void)read_ue(b);
    skip_weights(b, l0, chroma);
    if (st == VYN_H264_B) skip_weights(b, l1, chroma);
  }
  /* A picture with nal_ref_idc 0 is not kept as a reference and has no marking syntax, so the
     marking fields stay 0. */
  if (nal_ref_idc != 0) {
    if (nal_unit_type == 5) {
      out->no_output_of_prior_pics_flag = br_u1(b);
      out->long_term_reference_flag = br_u1(b);
    } else {
      out->adaptive_ref_pic_marking_mode_flag = br_u1(b);
      if (out->adaptive_ref_pic_marking_mode_flag) {
        while (out->mmco_count < VYN_H264_MAX_MMCO) {
          uint32_t op = read_ue(b);
          /* read_ue returns 0 after an overrun, which would look like the end of the list, so the
             flag is tested before operation 0. */
          if (b->overrun || op > 6) return -1;
          if (op == 0) break;
          vyn_h264_mmco* m = &out->mmco[out->mmco_count++];
          m->op = (int32_t)op;
          /* arg1 holds a picture number difference less one (1, 3), a long-term picture number (2)
             or the highest index plus one (4). arg2 holds the long-term index (3, 6). Operation 5
             has no argument. adaptive_marking depends on this layout. */
          if (op == 1 || op == 3) m->arg1 = (int32_t)read_ue(b);
          if (op == 2) m->arg1 = (int32_t)read_ue(b);
          if (op == 3 || op == 6) m->arg2 = (int32_t)read_ue(b);
          if (op == 4) m->arg1 = (int32_t)read_ue(b);
        }
      }
    }
  }
  return b->overrun ? -1 : 0;
}

/* ---- walk over one access unit ---------------------------------------------------------- */

/* Result of the walk: 0 with at least one slice, 1 without, -1 refused (error text set). */
static int walk_au(vyn_h264_state* s, const uint8_t* au, uint32_t len, vyn_h264_pic* pic,
                   vyn_h264_slice_hdr* first, vyn_h264_slice_hdr* scratch, int* first_type,
                   int* first_ref_idc) {
  int slices = 0;
  if (len < 3) return 1;
  uint32_t pos = 0;
  while (pos + 3 <= len) {
    if (!(au[pos] == 0 && au[pos + 1] == 0 && au[pos + 2] == 1)) {
      ++pos;
      continue;
    }
    /* A zero byte before the 00 00 01 belongs to the start code, so the slice data handed out
       begins with the four-byte form where the stream has it. */
    uint32_t start = pos > 0 && au[pos - 1] == 0 ? pos - 1 : pos;
    uint32_t header = pos + 3;
    uint32_t end = len;
    /* The unit ends where the next three-byte or four-byte start code begins, or at the end of the
       buffer. Testing the four-byte form keeps its leading zero out of this unit; it becomes the
       start of the next one. */
    for (uint32_t e = header; e + 3 <= len; ++e) {
      if (au[e] != 0 || au[e + 1] != 0) continue;
      if (au[e + 2] == 1 || (au[e + 2] == 0 && e + 3 < len && au[e + 3] == 1)) {
        end = e;
        break;
      }
    }
    pos = end;
    /* Two start codes in a row enclose no header byte. pos has already moved to the next one, so
       the walk still advances. */
    if (end <= header) continue;
    int type = au[header] & 0x1f;
    int ref_idc = (au[header] >> 5) & 3;
    vyn_h264_bits b;
    /* The reader starts after the one-byte NAL header, whose type and reference bits were taken
       above. */
    bits_init(&b, au + header + 1, end - header - 1);
    if (type == 7) {
      if (parse_sps(s, &b) != 0) {
        set_error(s, "bad SPS");
        return -1;
      }
    } else if (type == 8) {
      if (parse_pps(s, &b) != 0) {
        set_error(s, "bad/unsupported PPS");
        return -1;
      }
    } else if (type == 1 || type == 5) {
      /* The first slice describes the picture and is kept for the picture layer. Later headers are
         parsed just to check them and to spot a second picture. */
      vyn_h264_slice_hdr* h = slices == 0 ? first : scratch;
      if (parse_slice(s, &b, type, ref_idc, h) != 0) {
        set_error(s, "bad slice header");
        return -1;
      }
      if (slices == 0) {
        *first_type = type;
        *first_ref_idc = ref_idc;
      } else if (h->first_mb_in_slice == 0) {
        set_error(s, "two pictures in one access unit");
        return -1;
      }
      ++slices;
      if (pic->slice_count < VYN_H264_MAX_SLICES) {
        vyn_h264_slice* sl = &pic->slices[pic->slice_count++];
        /* Points into the caller's buffer, start code included. Nothing is copied, so the buffer
           must outlive the use of pic->slices. */
        sl->data = au + start;
        sl->length = end - start;
      }
    }
  }
  return slices > 0 ? 0 : 1;
}

/* ---- picture layer ---------------------------------------------------------------------- */

static void remove_ref(vyn_h264_state* s, vyn_h264_ref* r) {
  /* Dropping a reference also gives its surface slot back, so the next picture may be decoded into
     it. The range test guards the array index, and the clearing below marks the entry as free. */
  if (r->slot >= 0 && r->slot < VYN_H264_SLOTS) s->slot_in_use[r->slot] = 0;
  memset(r, 0, sizeof *r);
}

static int count_refs(const vyn_h264_state* s) {
  int n = 0;
  for (int i = 0; i < VYN_H264_MAX_REFS; ++i) n += s->refs[i].in_use != 0;
  return n;
}

/* Removes the short-term entry with the smallest FrameNumWrap (the first on a tie), if any. */
static void remove_oldest_short_term(vyn_h264_state* s) {
  vyn_h264_ref* oldest = NULL;
  for (int i = 0; i < VYN_H264_MAX_REFS; ++i) {
    vyn_h264_ref* r = &s->refs[i];
    if (r->in_use && !r->long_term && (!oldest || r->frame_num_wrap < oldest->frame_num_wrap))
      oldest = r;
  }
  if (oldest) remove_ref(s, oldest);
}

/* The comparison is done in 64 bits so that an absurd number from the stream matches nothing
   instead of wrapping onto a real entry. frame_num_wrap must have been refreshed for the current
   picture first. */
static vyn_h264_ref* find_short_term(vyn_h264_state* s, int64_t pic_num) {
  for (int i = 0; i < VYN_H264_MAX_REFS; ++i) {
    vyn_h264_ref* r = &s->refs[i];
    if (r->in_use && !r->long_term && (int64_t)r->frame_num_wrap == pic_num) return r;
  }
  return NULL;
}

static vyn_h264_ref* find_long_term(vyn_h264_state* s, int32_t idx) {
  for (int i = 0; i < VYN_H264_MAX_REFS; ++i) {
    vyn_h264_ref* r = &s->refs[i];
    if (r->in_use && r->long_term && r->long_term_frame_idx == idx) return r;
  }
  return NULL;
}

/* Values of one picture that picture_order_count and marking hand on to the end of
   vyn_h264_decode_au, where they become the state for the next picture. */
typedef struct {
  int64_t poc_msb; /* type 0 */
  int32_t frame_num_offset;
  int mmco5;
  int long_term; /* the current picture goes in as long-term */
  int32_t long_term_idx;
} pic_work;

static void picture_order_count(vyn_h264_state* s, const vyn_h264_sps* sps,
                                const vyn_h264_slice_hdr* h, int idr, int ref, pic_work* w,
                                vyn_h264_pic* pic) {
  int64_t max_frame_num = (int64_t)1 << sps->log2_max_frame_num;
  int64_t top = 0, bottom = 0;
  if (sps->pic_order_cnt_type == 0) {
    int64_t max_lsb = (int64_t)1 << sps->log2_max_pic_order_cnt_lsb;
    int64_t prev_msb = 0, prev_lsb = 0;
    /* After an IDR picture or operation 5 the prediction starts again from 0. */
    if (!idr && !s->prev_ref_had_mmco5) {
      prev_msb = s->prev_poc_msb;
      prev_lsb = s->prev_poc_lsb;
    }
    int64_t lsb = h->pic_order_cnt_lsb;
    int64_t msb = prev_msb;
    /* The stream sends just the low part, so a jump of half the range or more is taken as a wrap.
       With max_lsb 16, previous lsb 14 and msb 0, an lsb of 2 gives msb 16 and a count of 18. The
       other branch handles a step back across the wrap. */
    if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2)
      msb = prev_msb + max_lsb;
    else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2)
      msb = prev_msb - max_lsb;
    w->poc_msb = lo32(msb);
    top = lo32(w->poc_msb + lsb);
    bottom = (int64_t)top + h->delta_pic_order_cnt_bottom;
  } else {
    int64_t offset = 0;
    if (!idr) {
      offset = s->prev_ref_had_mmco5 ? 0 : s->prev_frame_num_offset;
      /* A frame_num smaller than that of the previous picture means the counter has wrapped. With
         16 as the range, 15 followed by 0 adds 16, so the running number goes on from 15 to 16. */
      if (s->prev_frame_num > h->frame_num) offset += max_frame_num;
    }
    w->frame_num_offset = lo32(offset);
    if (sps->pic_order_cnt_type == 1) {
      int32_t cycle = sps->num_ref_frames_in_pic_order_cnt_cycle;
      int32_t abs_frame_num = 0;
      /* Stays 0 for an empty cycle, which also keeps the divisions by cycle below from being
         reached with 0. */
      if (cycle != 0) abs_frame_num = lo32((int64_t)w->frame_num_offset + h->frame_num);
      if (!ref && abs_frame_num > 0) abs_frame_num -= 1;
      int64_t expected = 0;
      if (abs_frame_num > 0) {
        int64_t cycle_sum = 0;
        for (int i = 0; i < cycle; ++i) cycle_sum += sps->offset_for_ref_frame[i];
        /* The number splits into whole cycles and a position in the current one. With offsets 2
           and 4 and a frame number of 5, there are 2 whole cycles at 6 each plus the first offset:
           12 + 2 = 14. */
        int32_t cycles = (abs_frame_num - 1) / cycle;
        int32_t in_cycle = (abs_frame_num - 1) % cycle;
        expected = lo32((int64_t)cycles * lo32(cycle_sum));
        int64_t part = 0;
        for (int32_t i = 0; i <= in_cycle; ++i) part += sps->offset_for_ref_frame[i];
        expected = lo32(expected + part);
      }
      if (!ref) expected = lo32(expected + sps->offset_for_non_ref_pic);
      top = lo32(expected + h->delta_pic_order_cnt[0]);
      bottom = (int64_t)top + sps->offset_for_top_to_bottom_field + h->delta_pic_order_cnt[1];
    } else {
      if (!idr) {
        /* Here output order equals decoding order. Number 16 gives 32 for a reference and 31 for a
           non-reference picture. An IDR picture keeps 0. */
        int64_t t = 2 * (int64_t)lo32((int64_t)w->frame_num_offset + h->frame_num);
        if (!ref) t -= 1;
        top = lo32(t);
      }
      bottom = top;
    }
  }
  pic->top_poc = lo32(top);
  pic->bottom_poc = lo32(bottom);
}

/* Carries out the slice's memory-management operations in order. */
static void adaptive_marking(vyn_h264_state* s, const vyn_h264_slice_hdr* h, pic_work* w) {
  for (int i = 0; i < h->mmco_count; ++i) {
    const vyn_h264_mmco* m = &h->mmco[i];
    /* Meaningful for operations 1 and 3. With frame_num 1 and arg1 2 it is 1 - 3 = -2, which
       matches a reference of frame_num 14 whose wrapped number is 14 - 16 = -2. */
    int64_t pic_num_x = (int64_t)h->frame_num - ((int64_t)(uint32_t)m->arg1 + 1);
    vyn_h264_ref* r;
    switch (m->op) {
      case 1:
        if ((r = find_short_term(s, pic_num_x)) != NULL) remove_ref(s, r);
        break;
      case 2:
        if ((r = find_long_term(s, m->arg1)) != NULL) remove_ref(s, r);
        break;
      case 3:
        /* The current holder of the index goes first. After the conversion below, the search would
           find two entries with the same index. */
        if ((r = find_long_term(s, m->arg2)) != NULL) remove_ref(s, r);
        if ((r = find_short_term(s, pic_num_x)) != NULL) {
          r->long_term = 1;
          r->long_term_frame_idx = m->arg2;
        }
        break;
      case 4: {
        /* arg1 is the highest allowed index plus one. A value of 2 keeps indices 0 and 1, and a
           value of 0 gives -1, which removes every long-term entry. */
        int64_t max_idx = (int64_t)(uint32_t)m->arg1 - 1;
        s->max_long_term_frame_idx = lo32(max_idx);
        for (int j = 0; j < VYN_H264_MAX_REFS; ++j) {
          vyn_h264_ref* e = &s->refs[j];
          if (e->in_use && e->long_term && (int64_t)(uint32_t)e->long_term_frame_idx > max_idx)
            remove_ref(s, e);
        }
        break;
      }
      case 5:
        for (int j = 0; j < VYN_H264_MAX_REFS; ++j)
          if (s->refs[j].in_use) remove_ref(s, &s->refs[j]);
        s->max_long_term_frame_idx = -1;
        /* The current picture then counts as if it had frame_num 0. mark_reference and the end of
           vyn_h264_decode_au read this flag to store the reset values. */
        w->mmco5 = 1;
        break;
      case 6:
        if ((r = find_long_term(s, m->arg2)) != NULL) remove_ref(s, r);
        w->long_term = 1;
        w->long_term_idx = m->arg2;
        break;
      default:
        break;
    }
  }
}

static void mark_reference(vyn_h264_state* s, const vyn_h264_sps* sps,
                           const vyn_h264_slice_hdr* h, int idr, pic_work* w,
                           const vyn_h264_pic* pic) {
  w->long_term = 0;
  w->long_term_idx = -1;
  int by_operation_6 = 0;
  /* The old references of an IDR picture are already gone, as vyn_h264_decode_au removes them
     before marking, so just the current picture's own status is settled here. */
  if (idr) {
    if (h->long_term_reference_flag) {
      s->max_long_term_frame_idx = 0;
      w->long_term = 1;
      w->long_term_idx = 0;
    } else {
      s->max_long_term_frame_idx = -1;
    }
  } else if (h->adaptive_ref_pic_marking_mode_flag) {
    adaptive_marking(s, h, w);
    by_operation_6 = w->long_term;
  } else {
    /* Sliding window: room is made by dropping the oldest short-term entry. The limit is at least
       1 so that a stream declaring 0 reference frames can still keep one. */
    int limit = sps->max_num_ref_frames > 1 ? sps->max_num_ref_frames : 1;
    if (count_refs(s) >= limit) remove_oldest_short_term(s);
  }
  if (!by_operation_6 && count_refs(s) >= sps->max_num_ref_frames + 1)
    remove_oldest_short_term(s);

  vyn_h264_ref* slot = NULL;
  for (int i = 0; i < VYN_H264_MAX_REFS && !slot; ++i)
    if (!s->refs[i].in_use) slot = &s->refs[i];
  /* With the list full, entry 0 gives way, so the current picture is always stored. The local
     named slot is an entry of refs; the surface number is in its slot field. */
  if (!slot) {
    slot = &s->refs[0];
    remove_ref(s, slot);
  }
  slot->in_use = 1;
  slot->long_term = w->long_term;
  slot->long_term_frame_idx = w->long_term ? w->long_term_idx : -1;
  slot->frame_num = w->mmco5 ? 0 : pic->frame_num;
  slot->frame_num_wrap = slot->frame_num;
  slot->top_poc = pic->top_poc;
  slot->bottom_poc = pic->bottom_poc;
  if (w->mmco5) {
    /* After operation 5 the counts are made relative to the smaller one: top 10 and bottom 11 are
       stored as 0 and 1. pic itself keeps the original counts. */
    int64_t low = pic->top_poc < pic->bottom_poc ? pic->top_poc : pic->bottom_poc;
    slot->top_poc = lo32((int64_t)pic->top_poc - low);
    slot->bottom_poc = lo32((int64_t)pic->bottom_poc - low);
  }
  slot->slot = pic->slot;
  s->slot_in_use[pic->slot] = 1;
}

void fill_nv(vyn_h264_state* s, const vyn_h264_sps* sps, const vyn_h264_pps* pps,
             vyn_h264_pic* pic) {
  /* Must run before mark_reference, because the parameters list the references this picture is
     decoded against, not those left for the next one. */
  nv_pic_params* p = &pic->params;
  memset(p, 0, sizeof *p);
  p->ref_pic_flag = pic->nal_ref_idc != 0;
  p->log2_max_frame_num_minus4 = sps->log2_max_frame_num - 4;
  p->pic_order_cnt_type = sps->pic_order_cnt_type;
  /* For other types the SPS holds 0 here, and subtracting 4 would give a negative value. */
  p->log2_max_pic_order_cnt_lsb_minus4 =
      sps->pic_order_cnt_type == 0 ? sps->log2_max_pic_order_cnt_lsb - 4 : 0;
  p->delta_pic_order_always_zero_flag = sps->delta_pic_order_always_zero_flag;
  p->frame_mbs_only_flag = sps->frame_mbs_only_flag;
  p->mb_adaptive_frame_field_flag = sps->mb_adaptive_frame_field_flag;
  p->direct_8x8_inference_flag = sps->direct_8x8_inference_flag;
  p->entropy_coding_mode_flag = pps->entropy_coding_mode_flag;
  p->bottom_field_pic_order_in_frame_present_flag =
      pps->bottom_field_pic_order_in_frame_present_flag;
  p->num_ref_idx_l0_default_active_minus1 = pps->num_ref_idx_l0_default - 1;
  p->num_ref_idx_l1_default_active_minus1 = pps->num_ref_idx_l1_default - 1;
  p->weighted_pred_flag = pps->weighted_pred_flag;
  p->weighted_bipred_idc = pps->weighted_bipred_idc;
  p->pic_init_qp_minus26 = pps->pic_init_qp_minus26;
  p->chroma_qp_index_offset = pps->chroma_qp_index_offset;
  p->deblocking_filter_control_present_flag = pps->deblocking_filter_control_present_flag;
  p->constrained_intra_pred_flag = pps->constrained_intra_pred_flag;
  p->redundant_pic_cnt_present_flag = pps->redundant_pic_cnt_present_flag;
  p->transform_8x8_mode_flag = pps->transform_8x8_mode_flag;
  p->second_chroma_qp_index_offset = pps->second_chroma_qp_index_offset;
  p->top_poc = pic->top_poc;
  p->bottom_poc = pic->bottom_poc;
  int n = 0;
  for (int i = 0; i < VYN_H264_MAX_REFS; ++i) {
    const vyn_h264_ref* r = &s->refs[i];
    if (!r->in_use) continue;
    /* Used entries are packed to the front, in list order. The rest stay zero from the memset, and
       n becomes ref_count. */
    nv_ref_frame* f = &p->refs[n++];
    f->slot = r->slot;
    f->fields = 3;
    f->long_term = r->long_term ? 1 : 0;
    /* A frame_num has at most 16 bits, so it fits the field. Long-term entries are named by their
       index instead. */
    f->frame_idx = (uint16_t)(uint32_t)(r->long_term ? r->long_term_frame_idx : r->frame_num);
    f->top_poc = r->top_poc;
    f->bottom_poc = r->bottom_poc;
  }
  pic->ref_count = n;
  p->max_num_ref_frames = sps->max_num_ref_frames;
  p->frame_num = pic->frame_num;
  p->slice_count = pic->slice_count;
}

void vyn_h264_init(vyn_h264_state* s) {
  memset(s, 0, sizeof *s);
  /* -1 stands for no long-term index allowed, which the zeroed state would not express. */
  s->max_long_term_frame_idx = -1;
}

void vyn_h264_release_slot(vyn_h264_state* s, unsigned slot) {
  if (slot >= VYN_H264_SLOTS) return;
  /* A slot still held as a reference stays taken, so an early release has no effect. remove_ref
     frees it when the reference is dropped. */
  for (int i = 0; i < VYN_H264_MAX_REFS; ++i)
    if (s->refs[i].in_use && s->refs[i].slot == (int32_t)slot) return;
  s->slot_in_use[slot] = 0;
}

int vyn_h264_decode_au(vyn_h264_state* s, const uint8_t* au, uint32_t len, vyn_h264_pic* pic) {
  vyn_h264_slice_hdr first, scratch;
  memset(pic, 0, sizeof *pic);
  memset(&first, 0, sizeof first);
  /* Clears the text of the previous call, so on return it belongs to this access unit. */
  s->error[0] = '\0';
  int nal_type = 0, ref_idc = 0;
  int walked = walk_au(s, au, len, pic, &first, &scratch, &nal_type, &ref_idc);
  if (walked < 0) return VYN_H264_UNSUPPORTED;
  /* Parameter sets found on the way are already stored, so a caller may send them in a buffer of
     their own ahead of the slices. */
  if (walked > 0) return VYN_H264_NO_PICTURE;

  /* A later parameter set of the same access unit may have replaced the first slice's. */
  const vyn_h264_pps* pps = &s->pps[first.pic_parameter_set_id];
  const vyn_h264_sps* sps = &s->sps[pps->seq_parameter_set_id];
  if (!pps->present || !sps->present) {
    set_error(s, "bad slice header");
    return VYN_H264_UNSUPPORTED;
  }
  if (!sps->frame_mbs_only_flag || first.field_pic_flag) {
    set_error(s, "field pictures not supported");
    return VYN_H264_UNSUPPORTED;
  }
  if (sps->seq_scaling_matrix_present_flag || pps->pic_scaling_matrix_present_flag) {
    set_error(s, "custom scaling matrices");
    return VYN_H264_UNSUPPORTED;
  }
  int idr = nal_type == 5;
  /* Remembered for the rest of the stream. Until then non-IDR pictures are turned away, as the
     references they need were never decoded. */
  if (idr) s->idr_seen = 1;
  if (!s->idr_seen) {
    set_error(s, "waiting for IDR");
    return VYN_H264_WAIT_IDR;
  }

  pic->idr = idr;
  pic->nal_ref_idc = ref_idc;
  pic->slice_type = first.slice_type;
  pic->frame_num = first.frame_num;
  /* Takes 2 pixels per crop unit, the same rule parse_sps checked, so the result stays above 0.
     The height can count map units as macroblock rows because streams that allow fields were
     refused above. */
  pic->width = 16 * sps->width_mbs - 2 * (sps->frame_crop_left_offset + sps->frame_crop_right_offset);
  pic->height =
      16 * sps->height_map_units - 2 * (sps->frame_crop_top_offset + sps->frame_crop_bottom_offset);
  pic->coded_width = 16 * sps->width_mbs;
  pic->coded_height = 16 * sps->height_map_units;

  if (!idr) {
    /* Brings the stored references in line with the current frame_num, so that older means smaller
       across a wrap. With a range of 16 and a current frame_num of 1, a reference 14 becomes -2
       and a reference 0 stays 0. Both the sliding window and find_short_term depend on it. */
    int32_t max_frame_num = (int32_t)1 << sps->log2_max_frame_num;
    for (int i = 0; i < VYN_H264_MAX_REFS; ++i) {
      vyn_h264_ref* r = &s->refs[i];
      if (r->in_use && !r->long_term)
        r->frame_num_wrap = r->frame_num > first.frame_num ? r->frame_num - max_frame_num
                                                           : r->frame_num;
    }
  }

  pic_work w;
  memset(&w, 0, sizeof w);
  picture_order_count(s, sps, &first, idr, ref_idc != 0, &w, pic);

  /* Done before the slot search, so an IDR picture can take a slot that its predecessors held. */
  if (idr)
    for (int i = 0; i < VYN_H264_MAX_REFS; ++i)
      if (s->refs[i].in_use) remove_ref(s, &s->refs[i]);

  pic->slot = -1;
  for (int i = 0; i < VYN_H264_SLOTS; ++i)
    if (!s->slot_in_use[i]) {
      pic->slot = i;
      break;
    }
  /* On this return the reference list of a non-IDR picture and the values for the next order count
     are still unchanged. */
  if (pic->slot < 0) {
    set_error(s, "no free surface slot");
    return VYN_H264_NO_SLOT;
  }
  /* Taken for non-reference pictures too. Those never enter refs, so the caller has to give the
     slot back with vyn_h264_release_slot or the slots run out. */
  s->slot_in_use[pic->slot] = 1;

  fill_nv(s, sps, pps, pic);

  /* May free slots that pic->params still names as references. The next call can hand them out
     again, so this picture has to be decoded before the next one writes to its surface. */
  if (ref_idc != 0) mark_reference(s, sps, &first, idr, &w, pic);

  /* What the next picture's order count and marking need. */
  if (ref_idc != 0) {
    s->prev_ref_frame_num = w.mmco5 ? 0 : first.frame_num;
    if (sps->pic_order_cnt_type == 0) {
      s->prev_poc_msb = w.mmco5 ? 0 : lo32(w.poc_msb);
      s->prev_poc_lsb = w.mmco5 ? 0 : first.pic_order_cnt_lsb;
      s->prev_ref_top_poc = w.mmco5 ? 0 : pic->top_poc;
    }
    s->prev_ref_had_mmco5 = w.mmco5;
  } else {
    s->prev_ref_had_mmco5 = 0;
  }
  /* Unlike the values above, these follow every decoded picture, because the wrap test in
     picture_order_count compares with the previous picture of either kind. */
  s->prev_frame_num = w.mmco5 ? 0 : first.frame_num;
  s->prev_frame_num_offset =
      (sps->pic_order_cnt_type == 0 || w.mmco5) ? 0 : w.frame_num_offset;
  return VYN_H264_PICTURE;
}
