/*
 * Cuts an Annex-B byte stream into NAL units and groups them into pictures. nals() finds the byte
 * range of each unit, start code included; splitH264() walks them in stream order and holds
 * parameter sets and other non-slice units back until the next slice opens an access unit.
 */
#include "h264_units.h"

#include <fstream>
#include <iterator>

namespace sim {

namespace {

struct Nal {
  size_t start;  // of the start code
  size_t end;
  int type;
  bool firstMb;  // slice: first_mb_in_slice is 0
};

std::vector<Nal> nals(const uint8_t* d, size_t n) {
  std::vector<Nal> out;
  size_t i = 0;
  auto next_code = [&](size_t from, size_t* code_len) -> size_t {
    for (size_t k = from; k + 2 < n; ++k) {
      if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1) {
        // A zero ahead of 00 00 01 makes it a four-byte code. Returning k - 1 keeps that zero out
        // of the unit before.
        if (k > 0 && d[k - 1] == 0) {
          *code_len = 4;
          return k - 1;
        }
        *code_len = 3;
        return k;
      }
    }
    *code_len = 0;
    // Returning n both ends the last unit at the end of the data and stops the loop in nals().
    return n;
  };
  size_t clen = 0;
  i = next_code(0, &clen);
  while (i < n) {
    size_t hdr = i + clen;
    size_t nclen = 0;
    size_t nxt = next_code(hdr, &nclen);
    if (hdr < n) {
      int type = d[hdr] & 0x1F;
      // first_mb_in_slice is Exp-Golomb coded, where zero is a single 1 bit, so the top bit after
      // the header byte tells.
      bool first = hdr + 1 < n && (d[hdr + 1] & 0x80) != 0;
      out.push_back({i, nxt, type, first});
    }
    i = nxt;
    clen = nclen;
  }
  return out;
}

}  // namespace

bool splitH264(const uint8_t* d, size_t n, H264Stream* out) {
  *out = H264Stream();
  std::vector<uint8_t> pending;  // SEI and the like, waiting for their picture
  std::vector<uint8_t> params;   // parameter sets since the last picture
  std::vector<uint8_t> active;   // the configuration in use
  bool in_picture = false;
  for (const Nal& u : nals(d, n)) {
    const uint8_t* b = d + u.start;
    size_t len = u.end - u.start;
    bool vcl = u.type == 1 || u.type == 5;
    if (u.type == 7 || u.type == 8) {
      params.insert(params.end(), b, b + len);
      in_picture = false;
      continue;
    }
    if (u.type == 9) {  // delimiters are the car's business
      in_picture = false;
      continue;
    }
    if (!vcl) {
      pending.insert(pending.end(), b, b + len);
      in_picture = false;
      continue;
    }
    // Slices in a row belong to one picture until one starts at macroblock 0 or another unit has
    // come between.
    if (!in_picture || u.firstMb) {
      std::vector<uint8_t> head;  // what goes in band before the picture's own units
      std::vector<uint8_t> config;
      // Compared byte for byte as a whole group. For A, picture, A, picture, B, picture, the first
      // and third pictures get a configuration of their own and the second carries A in band.
      if (!params.empty() && params != active) {
        config = params;
        active = params;
        if (out->accessUnits.empty()) out->config = params;
      } else {
        head = params;
      }
      params.clear();
      head.insert(head.end(), pending.begin(), pending.end());
      pending.clear();
      out->accessUnits.push_back(std::move(head));
      out->idr.push_back(false);
      out->configBefore.push_back(std::move(config));
    }
    out->accessUnits.back().insert(out->accessUnits.back().end(), b, b + len);
    if (u.type == 5) out->idr.back() = true;
    in_picture = true;
  }
  return !out->config.empty() && !out->accessUnits.empty();
}

bool loadH264(const std::string& path, H264Stream* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return splitH264(all.data(), all.size(), out);
}

}  // namespace sim
