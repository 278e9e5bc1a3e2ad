/*
 * Turns descriptor bytes, lockdown answers and rejection parameters into the short texts the probe
 * prints. The functions keep no state between calls, so they can be called in any order.
 */
#include "probe_text.h"

#include <string.h>

const char* probe_class_name(uint8_t cls, uint8_t subclass, uint8_t protocol) {
  switch (cls) {
    case 0x01: return "audio";
    case 0x02: return subclass == 0x0D ? "CDC NCM control" : "";
    case 0x03: return "HID";
    case 0x06: return "PTP (still image)";
    case 0x0A: return "CDC data";
    case 0xFF:
      if (subclass == 0xFE && protocol == 2) return "Apple USB multiplexor";
      if (subclass == 0xFD && protocol == 1) return "Apple USB Ethernet";
      if (subclass == 0xF0) return "iAP";
      return "";
    default: return "";
  }
}

const char* probe_transfer_type(uint8_t attributes) {
  static const char* const kTypes[4] = {"ctl", "iso", "bulk", "int"};
  // The mask keeps the index within the four names whatever the upper bits hold: 0x0D gives 1,
  // "iso".
  return kTypes[attributes & 3];
}

std::string probe_answer_text(const char* answer) {
  constexpr size_t kMost = 699;
  const char* p = answer ? strstr(answer, "<dict>") : nullptr;
  if (p == nullptr) return "";
  std::string out;
  for (; *p; ++p) {
    if (*p == '\t' || *p == '\n' || *p == '\r') continue;
    // Tested before the append, so exactly 699 kept characters pass uncut, and skipped line ends
    // after them add no mark.
    if (out.size() == kMost) return out + " ...";
    out += *p;
  }
  return out;
}

std::string probe_rejected_ids(const uint8_t* params, size_t n) {
  std::string out;
  for (size_t at = 0; at + 4 <= n;) {
    const unsigned len = static_cast<unsigned>(params[at] << 8 | params[at + 1]);
    out += " " + std::to_string(params[at + 2] << 8 | params[at + 3]);
    // The length counts its own 4-byte header: 00 04 00 06 00 04 00 07 gives " 6 7". A length of 0
    // would otherwise keep the walk on the same spot for ever.
    if (len < 4) break;
    at += len;
  }
  return out;
}
