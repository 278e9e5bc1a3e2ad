/* The presenter's access-unit parser for the graphics unit's H.264 decoder.
 *
 * It walks the NAL units of one Annex-B access unit, stores every sequence and picture parameter
 * set it meets, parses each slice header up to and including the decoded reference picture
 * marking, and lists the slices. For a picture it then computes the picture order count, keeps the
 * reference list (sliding window and memory-management operations), hands out one of 18
 * decoded-picture slots and fills the decoder's 1280-byte picture-parameter block.
 *
 * A pure module: no I/O, no allocation, no globals. Everything lives in the caller's flat
 * `vyn_h264_state` (filling it with zero bytes and calling `vyn_h264_init` resets it) and in the
 * caller's access-unit buffer, which is only read (emulation-prevention bytes are skipped while
 * reading) and which the slice list points into: it must stay unchanged until the decoder call
 * that takes the picture has returned. One thread calls everything; there are no locks.
 *
 * Limits (refused with result -3 and the text in brackets):
 *   seq_parameter_set_id above 31, pic_order_cnt_type above 2, num_ref_frames_in_pic_order_cnt_cycle
 *   above 255, log2_max_pic_order_cnt_lsb_minus4 above 12, log2_max_frame_num_minus4 above 12,
 *   max_num_ref_frames above 16, width or height of 0 or above 256 macroblocks, a crop that
 *   leaves no pixel, a set cut short ["bad SPS"];
 *   pic_parameter_set_id above 255, seq_parameter_set_id above 31, slice groups, a default
 *   reference count above 32, a set cut short ["bad/unsupported PPS"];
 *   slice_type above 9, an unknown PPS or SPS, a reference count override above 32,
 *   memory_management_control_operation above 6, a header cut short ["bad slice header"];
 *   a later slice with first_mb_in_slice 0 ["two pictures in one access unit"].
 * Exp-Golomb values are compared as unsigned 32-bit numbers. Order-count arithmetic runs in 64
 * bits and keeps the low 32 bits.
 */
#ifndef VYN_H264_H
#define VYN_H264_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VYN_H264_MAX_SPS = 32,
  VYN_H264_MAX_PPS = 256,
  VYN_H264_MAX_REFS = 16,
  VYN_H264_SLOTS = 18,
  VYN_H264_MAX_SLICES = 32,
  VYN_H264_MAX_MMCO = 66,
  VYN_H264_ERROR_LEN = 96,
  VYN_H264_POC_CYCLE_MAX = 256,
};

/* Results of vyn_h264_decode_au. */
enum {
  VYN_H264_PICTURE = 0,       /* a picture is in pic; its slot is in use */
  VYN_H264_NO_PICTURE = 1,    /* no slice NAL unit; only parameter sets may have been stored */
  VYN_H264_WAIT_IDR = -2,     /* "waiting for IDR" */
  VYN_H264_UNSUPPORTED = -3,  /* the stream cannot go to the graphics unit's decoder */
  VYN_H264_NO_SLOT = -4,      /* "no free surface slot" */
};

/* Slice types (slice_type modulo 5). */
enum { VYN_H264_P = 0, VYN_H264_B = 1, VYN_H264_I = 2, VYN_H264_SP = 3, VYN_H264_SI = 4 };

/* Bit reader over the payload of one NAL unit (the bytes after its header byte). */
typedef struct vyn_h264_bits {
  const uint8_t* data;
  uint32_t size;
  uint32_t pos;     /* byte position */
  int32_t bit;      /* bit of the current byte read next, 7 = most significant */
  int32_t zeros;    /* 0x00 bytes just passed */
  int32_t overrun;  /* a bit was asked for at or beyond the end; stays set */
} vyn_h264_bits;

typedef struct vyn_h264_sps {
  int32_t present;
  int32_t profile_idc;
  int32_t level_idc;
  int32_t chroma_format_idc;   /* 1 for profiles that do not carry it */
  int32_t log2_max_frame_num;  /* minus4 + 4 */
  int32_t pic_order_cnt_type;
  int32_t log2_max_pic_order_cnt_lsb; /* minus4 + 4; 0 unless pic_order_cnt_type is 0 */
  int32_t delta_pic_order_always_zero_flag;
  int32_t offset_for_non_ref_pic;
  int32_t offset_for_top_to_bottom_field;
  int32_t num_ref_frames_in_pic_order_cnt_cycle;
  int32_t offset_for_ref_frame[VYN_H264_POC_CYCLE_MAX];
  int32_t max_num_ref_frames;
  int32_t gaps_in_frame_num_value_allowed_flag;
  int32_t width_mbs;          /* pic_width_in_mbs_minus1 + 1 */
  int32_t height_map_units;   /* pic_height_in_map_units_minus1 + 1 */
  int32_t frame_mbs_only_flag;
  int32_t mb_adaptive_frame_field_flag;
  int32_t direct_8x8_inference_flag;
  int32_t seq_scaling_matrix_present_flag;
  int32_t frame_crop_left_offset;
  int32_t frame_crop_right_offset;
  int32_t frame_crop_top_offset;
  int32_t frame_crop_bottom_offset;
} vyn_h264_sps;

typedef struct vyn_h264_pps {
  int32_t present;
  int32_t seq_parameter_set_id;
  int32_t entropy_coding_mode_flag;
  int32_t bottom_field_pic_order_in_frame_present_flag;
  int32_t num_slice_groups;          /* always 1 in a stored set */
  int32_t num_ref_idx_l0_default;    /* minus1 + 1 */
  int32_t num_ref_idx_l1_default;    /* minus1 + 1 */
  int32_t weighted_pred_flag;
  int32_t weighted_bipred_idc;
  int32_t pic_init_qp_minus26;
  int32_t chroma_qp_index_offset;
  int32_t deblocking_filter_control_present_flag;
  int32_t constrained_intra_pred_flag;
  int32_t redundant_pic_cnt_present_flag;
  int32_t transform_8x8_mode_flag;          /* 0 without the optional tail */
  int32_t pic_scaling_matrix_present_flag;  /* 0 without the optional tail */
  int32_t second_chroma_qp_index_offset;    /* chroma_qp_index_offset without the tail */
} vyn_h264_pps;

/* One memory-management operation. arg1: difference_of_pic_nums_minus1 (1, 3), long_term_pic_num
 * (2) or max_long_term_frame_idx_plus1 (4); arg2: long_term_frame_idx (3, 6). */
typedef struct vyn_h264_mmco {
  int32_t op;
  int32_t arg1;
  int32_t arg2;
} vyn_h264_mmco;

typedef struct vyn_h264_slice_hdr {
  int32_t first_mb_in_slice;
  int32_t slice_type; /* modulo 5 */
  int32_t pic_parameter_set_id;
  int32_t frame_num;
  int32_t field_pic_flag;
  int32_t bottom_field_flag;
  int32_t idr_pic_id;
  int32_t pic_order_cnt_lsb;
  int32_t delta_pic_order_cnt_bottom;
  int32_t delta_pic_order_cnt[2];
  int32_t no_output_of_prior_pics_flag;
  int32_t long_term_reference_flag;
  int32_t adaptive_ref_pic_marking_mode_flag;
  int32_t mmco_count; /* 0..66 */
  vyn_h264_mmco mmco[VYN_H264_MAX_MMCO];
} vyn_h264_slice_hdr;

/* One slice NAL unit of a picture: from the first byte of its start code (the leading 0x00 of a
 * four-byte start code included) up to the next start code or the end of the access unit. */
typedef struct vyn_h264_slice {
  const uint8_t* data;
  uint32_t length;
} vyn_h264_slice;

typedef struct vyn_h264_ref {
  int32_t in_use;
  int32_t long_term;
  int32_t long_term_frame_idx; /* -1 for a short-term entry */
  int32_t frame_num;           /* 0 for a picture that carried operation 5 */
  int32_t frame_num_wrap;
  int32_t top_poc;
  int32_t bottom_poc;
  int32_t slot; /* 0..17 */
} vyn_h264_ref;

typedef struct vyn_h264_state {
  vyn_h264_sps sps[VYN_H264_MAX_SPS];
  vyn_h264_pps pps[VYN_H264_MAX_PPS];
  vyn_h264_ref refs[VYN_H264_MAX_REFS];
  int32_t slot_in_use[VYN_H264_SLOTS];
  int32_t idr_seen;
  int32_t prev_poc_msb;
  int32_t prev_poc_lsb;
  int32_t prev_frame_num_offset;
  int32_t prev_frame_num;
  int32_t prev_ref_frame_num;
  int32_t prev_ref_had_mmco5;
  int32_t prev_ref_top_poc;
  int32_t max_long_term_frame_idx; /* -1: no long-term index allowed */
  char error[VYN_H264_ERROR_LEN];  /* why the last call refused its access unit; "" otherwise */
} vyn_h264_state;

/* One reference picture as the decoder sees it: 24 bytes, little-endian. */
typedef struct nv_ref_frame {
  int32_t slot;        /* index into the caller's slot-to-surface table */
  int32_t fields;      /* 3: both fields used for reference */
  uint8_t long_term;   /* 1 for a long-term reference */
  uint8_t pad0[3];
  uint16_t frame_idx;  /* LongTermFrameIdx of a long-term reference, else frame_num (low 16 bits) */
  uint8_t pad1[2];
  int32_t top_poc;
  int32_t bottom_poc;
} nv_ref_frame;

/* The decoder's picture-parameter block: 1280 bytes, all zero but the named fields. */
typedef struct nv_pic_params {
  int32_t reserved0[4];
  int32_t ref_pic_flag; /* 16 */
  int32_t reserved1[80];
  int32_t log2_max_frame_num_minus4;          /* 340 */
  int32_t pic_order_cnt_type;                 /* 344 */
  int32_t log2_max_pic_order_cnt_lsb_minus4;  /* 348 */
  int32_t delta_pic_order_always_zero_flag;   /* 352 */
  int32_t reserved2[3];
  int32_t frame_mbs_only_flag;                /* 368 */
  int32_t mb_adaptive_frame_field_flag;       /* 372 */
  int32_t direct_8x8_inference_flag;          /* 376 */
  int32_t reserved3[1];
  int32_t entropy_coding_mode_flag;           /* 384 */
  int32_t bottom_field_pic_order_in_frame_present_flag; /* 388 */
  int32_t reserved4[29];
  int32_t num_ref_idx_l0_default_active_minus1; /* 508 */
  int32_t num_ref_idx_l1_default_active_minus1; /* 512 */
  int32_t weighted_pred_flag;                 /* 516 */
  int32_t weighted_bipred_idc;                /* 520 */
  int32_t pic_init_qp_minus26;                /* 524 */
  int32_t chroma_qp_index_offset;             /* 528 */
  int32_t deblocking_filter_control_present_flag; /* 532 */
  int32_t constrained_intra_pred_flag;        /* 536 */
  int32_t redundant_pic_cnt_present_flag;     /* 540 */
  int32_t transform_8x8_mode_flag;            /* 544 */
  int32_t reserved5[73];
  int32_t second_chroma_qp_index_offset;      /* 840 */
  int32_t reserved6[2];
  int32_t top_poc;                            /* 852 */
  int32_t bottom_poc;                         /* 856 */
  nv_ref_frame refs[VYN_H264_MAX_REFS];       /* 860 */
  int32_t max_num_ref_frames;                 /* 1244 */
  int32_t frame_num;                          /* 1248 */
  int32_t slice_count;                        /* 1252 */
  int32_t reserved7[6];
} nv_pic_params;

/* The result record of one vyn_h264_decode_au call (zeroed at its start). */
typedef struct vyn_h264_pic {
  int32_t idr;
  int32_t nal_ref_idc; /* 0: not a reference picture */
  int32_t slice_type;  /* modulo 5 */
  int32_t frame_num;
  int32_t top_poc;
  int32_t bottom_poc;
  int32_t slot;    /* 0..17; -1 after "no free surface slot" */
  int32_t width;   /* shown size in pixels */
  int32_t height;
  int32_t coded_width;  /* coded size in pixels: 16 x the macroblocks */
  int32_t coded_height;
  int32_t slice_count; /* 0..32 */
  vyn_h264_slice slices[VYN_H264_MAX_SLICES];
  int32_t ref_count;   /* nv_ref_frame entries filled in params (0..16) */
  nv_pic_params params;
} vyn_h264_pic;

/* Resets the whole state: no parameter sets, no references, all slots free, IDR latch clear,
 * MaxLongTermFrameIdx -1. */
void vyn_h264_init(vyn_h264_state* state);

/* Bit reads; a read at or past the end gives 0 bits and sets the overrun flag. */
int br_u1(vyn_h264_bits* b);
int br_u(vyn_h264_bits* b, int n); /* n bits, most significant first; n <= 0 gives 0 */
int br_ue(vyn_h264_bits* b);       /* ue(v) as an unsigned 32-bit value in an int */
int br_se(vyn_h264_bits* b);

/* Parses one slice header (NAL unit types 1 and 5) into out: 0, or -1 when refused. */
int parse_slice(vyn_h264_state* state, vyn_h264_bits* b, int nal_unit_type, int nal_ref_idc,
                vyn_h264_slice_hdr* out);

/* Parses one access unit and prepares its picture: VYN_H264_PICTURE (0), VYN_H264_NO_PICTURE
 * (1), or a negative result with the reason in state->error (see the enum above). */
int vyn_h264_decode_au(vyn_h264_state* state, const uint8_t* au, uint32_t len, vyn_h264_pic* pic);

/* Frees a slot unless it is above 17 or a reference entry in use holds it. */
void vyn_h264_release_slot(vyn_h264_state* state, unsigned slot);

/* Fills pic->params and pic->ref_count from the picture's fields and the reference entries. */
void fill_nv(vyn_h264_state* state, const vyn_h264_sps* sps, const vyn_h264_pps* pps,
             vyn_h264_pic* pic);

/* The decoder reads these records as they stand (i386). */
static_assert(sizeof(nv_ref_frame) == 24, "nv_ref_frame is 24 bytes");
static_assert(offsetof(nv_ref_frame, long_term) == 8, "nv_ref_frame long-term flag");
static_assert(offsetof(nv_ref_frame, frame_idx) == 12, "nv_ref_frame index");
static_assert(offsetof(nv_ref_frame, top_poc) == 16, "nv_ref_frame top order count");
static_assert(offsetof(nv_ref_frame, bottom_poc) == 20, "nv_ref_frame bottom order count");
static_assert(sizeof(nv_pic_params) == 1280, "nv_pic_params is 1280 bytes");
static_assert(offsetof(nv_pic_params, ref_pic_flag) == 16, "ref_pic_flag");
static_assert(offsetof(nv_pic_params, log2_max_frame_num_minus4) == 340, "log2_max_frame_num");
static_assert(offsetof(nv_pic_params, pic_order_cnt_type) == 344, "pic_order_cnt_type");
static_assert(offsetof(nv_pic_params, log2_max_pic_order_cnt_lsb_minus4) == 348, "poc lsb");
static_assert(offsetof(nv_pic_params, delta_pic_order_always_zero_flag) == 352, "poc zero");
static_assert(offsetof(nv_pic_params, frame_mbs_only_flag) == 368, "frame_mbs_only_flag");
static_assert(offsetof(nv_pic_params, mb_adaptive_frame_field_flag) == 372, "mbaff");
static_assert(offsetof(nv_pic_params, direct_8x8_inference_flag) == 376, "direct_8x8");
static_assert(offsetof(nv_pic_params, entropy_coding_mode_flag) == 384, "entropy");
static_assert(offsetof(nv_pic_params, bottom_field_pic_order_in_frame_present_flag) == 388,
              "bottom field order");
static_assert(offsetof(nv_pic_params, num_ref_idx_l0_default_active_minus1) == 508, "l0");
static_assert(offsetof(nv_pic_params, num_ref_idx_l1_default_active_minus1) == 512, "l1");
static_assert(offsetof(nv_pic_params, weighted_pred_flag) == 516, "weighted_pred_flag");
static_assert(offsetof(nv_pic_params, weighted_bipred_idc) == 520, "weighted_bipred_idc");
static_assert(offsetof(nv_pic_params, pic_init_qp_minus26) == 524, "pic_init_qp_minus26");
static_assert(offsetof(nv_pic_params, chroma_qp_index_offset) == 528, "chroma_qp_index_offset");
static_assert(offsetof(nv_pic_params, deblocking_filter_control_present_flag) == 532, "deblock");
static_assert(offsetof(nv_pic_params, constrained_intra_pred_flag) == 536, "constrained intra");
static_assert(offsetof(nv_pic_params, redundant_pic_cnt_present_flag) == 540, "redundant");
static_assert(offsetof(nv_pic_params, transform_8x8_mode_flag) == 544, "transform_8x8");
static_assert(offsetof(nv_pic_params, second_chroma_qp_index_offset) == 840, "second chroma");
static_assert(offsetof(nv_pic_params, top_poc) == 852, "top order count");
static_assert(offsetof(nv_pic_params, bottom_poc) == 856, "bottom order count");
static_assert(offsetof(nv_pic_params, refs) == 860, "reference frames");
static_assert(offsetof(nv_pic_params, max_num_ref_frames) == 1244, "max_num_ref_frames");
static_assert(offsetof(nv_pic_params, frame_num) == 1248, "frame_num");
static_assert(offsetof(nv_pic_params, slice_count) == 1252, "slice count");

#ifdef __cplusplus
}
#endif

#endif /* VYN_H264_H */
