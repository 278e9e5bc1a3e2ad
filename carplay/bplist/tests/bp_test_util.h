// Shared by the property-list tests: byte vectors, hand-made lists and a canonical text of a tree
// that the Python peer prints the same way.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cp_bplist.h"

namespace bptest {

using Bytes = std::vector<uint8_t>;

inline Bytes encode(const bp_node* n) {
  uint32_t len = 0;
  uint8_t* p = bp_encode(n, &len);
  Bytes b;
  if (p != nullptr) b.assign(p, p + len);
  std::free(p);
  return b;
}

inline bp_node* decode(const Bytes& b) { return bp_decode(b.data(), static_cast<uint32_t>(b.size())); }

inline void put_be(Bytes* b, uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) {
    unsigned shift = 8 * (width - 1 - i);
    b->push_back(shift < 64 ? static_cast<uint8_t>(v >> shift) : 0);
  }
}

struct Trailer {
  unsigned osize = 1;
  unsigned rsize = 1;
  int64_t objects = -1;  // -1: the number of objects given
  uint64_t top = 0;
  int64_t table = -1;    // -1: where the table is
};

// "bplist00", the objects as given (references inside them are the caller's), the offset table
// and the trailer.
inline Bytes raw(const std::vector<Bytes>& objects, Trailer t = Trailer()) {
  Bytes b = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<uint64_t> offsets;
  for (const Bytes& o : objects) {
    offsets.push_back(b.size());
    b.insert(b.end(), o.begin(), o.end());
  }
  uint64_t table = b.size();
  for (uint64_t off : offsets) put_be(&b, off, t.osize);
  for (int i = 0; i < 6; ++i) b.push_back(0);
  b.push_back(static_cast<uint8_t>(t.osize));
  b.push_back(static_cast<uint8_t>(t.rsize));
  put_be(&b, t.objects < 0 ? objects.size() : static_cast<uint64_t>(t.objects), 8);
  put_be(&b, t.top, 8);
  put_be(&b, t.table < 0 ? table : static_cast<uint64_t>(t.table), 8);
  return b;
}

inline std::string hex(const void* p, size_t n) {
  std::string s;
  char h[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(h, sizeof h, "%02x", static_cast<const uint8_t*>(p)[i]);
    s += h;
  }
  return s;
}

// The tree as text: T/F, i<value>, r<double bits>, s<UTF-8 hex>, d<hex>, [..], {keyhex=..}.
inline std::string canon(const bp_node* n) {
  if (n == nullptr) return "null";
  char num[32];
  switch (n->type) {
    case BP_BOOL:
      return n->ival ? "T" : "F";
    case BP_INT:
      if (n->isUnsigned) {
        std::snprintf(num, sizeof num, "i%llu", static_cast<unsigned long long>(n->ival));
      } else {
        std::snprintf(num, sizeof num, "i%lld", static_cast<long long>(n->ival));
      }
      return num;
    case BP_REAL: {
      uint8_t b[8];
      uint64_t bits;
      std::memcpy(&bits, &n->rval, 8);
      for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
      return "r" + hex(b, 8);
    }
    case BP_STRING:
      return "s" + hex(n->text, n->count);
    case BP_DATA:
      return "d" + hex(n->blob, n->count);
    case BP_ARRAY:
    case BP_DICT: {
      std::string s = n->type == BP_ARRAY ? "[" : "{";
      for (uint32_t i = 0; i < n->count; ++i) {
        if (i) s += ",";
        if (n->type == BP_DICT) s += hex(n->keys[i], std::strlen(n->keys[i])) + "=";
        s += canon(n->items[i]);
      }
      return s + (n->type == BP_ARRAY ? "]" : "}");
    }
  }
  return "?";
}

}  // namespace bptest
