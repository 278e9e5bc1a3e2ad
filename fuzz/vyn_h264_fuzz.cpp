// The access-unit parser on outside input: the input is cut into access units at its access-unit
// delimiters and at every start code whose NAL unit begins a picture (IDR or first_mb 0), the
// pieces go through vyn_h264_decode_au one after the other on one state, and the last byte picks
// which pictures that are no reference get their slot back. Whatever the bytes, every result is
// one of the contract's, its record is consistent and nothing outside the input is read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "vyn_h264.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkResult(const vyn_h264_state& st, const vyn_h264_pic& pic, int r, const uint8_t* au,
                 size_t len) {
  check(std::memchr(st.error, '\0', sizeof st.error) != nullptr);
  switch (r) {
    case 0:
      check(st.error[0] == '\0');
      check(pic.slot >= 0 && pic.slot < VYN_H264_SLOTS && st.slot_in_use[pic.slot]);
      check(pic.slice_count >= 1 && pic.slice_count <= VYN_H264_MAX_SLICES);
      check(pic.ref_count >= 0 && pic.ref_count <= VYN_H264_MAX_REFS);
      check(pic.width > 0 && pic.width <= 4096 && pic.height > 0 && pic.height <= 4096);
      check(pic.coded_width % 16 == 0 && pic.coded_height % 16 == 0);
      check(pic.width <= pic.coded_width && pic.height <= pic.coded_height);
      for (int i = 0; i < pic.slice_count; ++i) {
        const vyn_h264_slice& s = pic.slices[i];
        check(s.data >= au && s.length > 0 && s.data + s.length <= au + len);
      }
      for (int i = 0; i < pic.ref_count; ++i) {
        const nv_ref_frame& f = pic.params.refs[i];
        check(f.slot >= 0 && f.slot < VYN_H264_SLOTS && f.slot != pic.slot && f.fields == 3);
      }
      break;
    case 1:
      check(st.error[0] == '\0');
      break;
    case -2:
      check(std::strcmp(st.error, "waiting for IDR") == 0);
      break;
    case -3:
      check(st.error[0] != '\0');
      break;
    case -4:
      check(pic.slot == -1 && std::strcmp(st.error, "no free surface slot") == 0);
      break;
    default:
      check(false);
  }
  int in_use = 0;
  for (const vyn_h264_ref& e : st.refs) {
    if (!e.in_use) continue;
    ++in_use;
    check(e.slot >= 0 && e.slot < VYN_H264_SLOTS && st.slot_in_use[e.slot]);
  }
  check(in_use <= VYN_H264_MAX_REFS);
}

bool beginsPicture(const uint8_t* d, size_t n, size_t p) {
  if (p + 4 >= n) return false;
  int type = d[p + 3] & 0x1f;
  return type == 9 || ((type == 1 || type == 5) && (d[p + 4] & 0x80));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto st = std::make_unique<vyn_h264_state>();
  auto pic = std::make_unique<vyn_h264_pic>();
  vyn_h264_init(st.get());
  uint8_t release = size > 0 ? data[size - 1] : 0;
  std::vector<size_t> cuts = {0};
  for (size_t p = 1; p + 3 <= size; ++p)
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1 && beginsPicture(data, size, p))
      cuts.push_back(p);
  cuts.push_back(size);
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    // Each access unit in a buffer of its own, so a read past its end is caught.
    std::vector<uint8_t> au(data + cuts[i], data + cuts[i + 1]);
    const uint8_t* p = au.empty() ? nullptr : au.data();
    int r = vyn_h264_decode_au(st.get(), p, static_cast<uint32_t>(au.size()), pic.get());
    checkResult(*st, *pic, r, p, au.size());
    if (r == 0 && pic->nal_ref_idc == 0 && ((release >> (i % 8)) & 1))
      vyn_h264_release_slot(st.get(), static_cast<unsigned>(pic->slot));
  }
  return 0;
}
