/*
 * Reads and writes TLV8 items in the caller's buffers, with no allocation and no state kept
 * between calls. The reader makes a single pass and copies as it goes, so a later run of the
 * wanted type overwrites an earlier one in `out`.
 */
#include "cp_tlv8.h"

#include <string.h>

int tlv_get(const uint8_t* tlv, size_t len, uint8_t type, uint8_t* out, size_t cap) {
  if (tlv == nullptr || len < 2 || static_cast<size_t>(tlv[1]) + 2 > len) return -1;
  bool found = false;
  bool tooLong = false;
  size_t have = 0;
  bool previousWanted = false;  // the item just before was of `type`
  for (size_t at = 0; at + 2 <= len;) {
    uint8_t t = tlv[at];
    size_t l = tlv[at + 1];
    if (l > len - at - 2) break;
    if (t == type) {
      if (!previousWanted) {
        found = true;
        tooLong = false;
        have = 0;
      }
      if (!tooLong) {
        // `have` never exceeds `cap`, so this subtraction cannot wrap.
        if (l > cap - have) {
          tooLong = true;
        } else if (l > 0) {
          memcpy(out + have, tlv + at + 2, l);
          have += l;
        }
      }
    }
    previousWanted = t == type;
    at += 2 + l;
  }
  if (!found || tooLong || have > 0x7fffffff) return -1;
  return static_cast<int>(have);
}

void tlv_put(uint8_t* out, size_t* len, uint8_t type, const uint8_t* value, size_t vlen) {
  size_t at = *len;
  size_t done = 0;
  // The body runs once even for vlen 0; 384 bytes become pieces of 255 and 129.
  do {
    size_t piece = vlen - done > 255 ? 255 : vlen - done;
    out[at] = type;
    out[at + 1] = static_cast<uint8_t>(piece);
    if (piece > 0) memcpy(out + at + 2, value + done, piece);
    at += 2 + piece;
    done += piece;
  } while (done < vlen);
  *len = at;
}
