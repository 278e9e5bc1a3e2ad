// Binary property lists: tree, encoder, decoder and printer.
#include "cp_bplist.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// calloc leaves the pointers null and the counts 0. bp_free can therefore take a node that is only
// half built, and grow sees capacity 0 and allocates the first slots.
bp_node* make(uint32_t type) {
  bp_node* n = static_cast<bp_node*>(std::calloc(1, sizeof(bp_node)));
  if (n != nullptr) n->type = type;
  return n;
}

bool is_container(const bp_node* n) { return n->type == BP_ARRAY || n->type == BP_DICT; }

// Room for one more element: slots start at 8 and double.
bool grow(bp_node* c) {
  if (c->count < c->capacity) return true;
  // Doubling a larger capacity would wrap in 32 bits.
  if (c->capacity > UINT32_MAX / 2) return false;
  uint32_t cap = c->capacity == 0 ? 8 : c->capacity * 2;
  bp_node** items =
      static_cast<bp_node**>(std::realloc(c->items, static_cast<size_t>(cap) * sizeof(bp_node*)));
  if (items == nullptr) return false;
  // Stored at once, because realloc may already have released the old block. If the keys then fail
  // to grow, the node still points to valid memory.
  c->items = items;
  if (c->type == BP_DICT) {
    char** keys =
        static_cast<char**>(std::realloc(c->keys, static_cast<size_t>(cap) * sizeof(char*)));
    if (keys == nullptr) return false;  // items grew alone: the capacity stays as it was
    c->keys = keys;
  }
  c->capacity = cap;
  return true;
}

// Appends an entry whose key (dictionaries) is already an owned copy; frees both on failure.
bp_node* append(bp_node* c, char* key, bp_node* node) {
  if (!grow(c)) {
    std::free(key);
    bp_free(node);
    return nullptr;
  }
  // Key and item share one index, and the count rises only when both are in place, so bp_free
  // finds a key for each item it walks over.
  if (c->type == BP_DICT) c->keys[c->count] = key;
  c->items[c->count++] = node;
  return node;
}

// The copy goes by length and may hold zero bytes; the added terminator lets it serve as a C
// string as well.
char* copy_text(const char* text, size_t len) {
  char* t = static_cast<char*>(std::malloc(len + 1));
  if (t == nullptr) return nullptr;
  std::memcpy(t, text, len);
  t[len] = '\0';
  return t;
}

// --- growable byte buffer ------------------------------------------------------------------------

struct Out {
  uint8_t* p = nullptr;
  size_t len = 0;
  size_t cap = 0;
  // Once set it stays set and reserve refuses everything after it. The writers can run on without
  // checks, and bp_encode looks at it once before it returns.
  bool failed = false;

  bool reserve(size_t more) {
    if (failed) return false;
    if (len + more <= cap) return true;
    // 300 bytes into an empty buffer double 256 once to 512. Capacities are powers of two, so the
    // largest one allowed below is 2^31 bytes; the next, 2^32, is over the limit.
    size_t c = cap == 0 ? 256 : cap;
    while (c < len + more) c *= 2;
    if (c > UINT32_MAX) {
      failed = true;
      return false;
    }
    // Kept in q first: when realloc fails, p is still the old block, which bp_encode frees.
    uint8_t* q = static_cast<uint8_t*>(std::realloc(p, c));
    if (q == nullptr) {
      failed = true;
      return false;
    }
    p = q;
    cap = c;
    return true;
  }
  void byte(uint8_t b) {
    if (reserve(1)) p[len++] = b;
  }
  void bytes(const void* b, size_t n) {
    if (n > 0 && reserve(n)) {
      std::memcpy(p + len, b, n);
      len += n;
    }
  }
  void be(uint64_t v, unsigned width) {
    if (!reserve(width)) return;
    // Highest byte first: 0x1234 with width 2 is shifted by 8, then by 0, and gives 12 34.
    for (unsigned i = 0; i < width; ++i) p[len++] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  }
};

// --- UTF-8 to UTF-16 -----------------------------------------------------------------------------

// The next code point of s[*i..len), consuming it; U+FFFD for a byte that starts no well-formed
// sequence, and for each maximal part of a sequence cut short (the byte that cuts it is read
// again as the start of the next).
uint32_t next_code_point(const uint8_t* s, size_t len, size_t* i) {
  uint8_t b = s[(*i)++];
  if (b < 0x80) return b;
  unsigned more;
  // These bounds apply to the next byte only. Some lead bytes narrow them, and the loop widens
  // them again after the first continuation byte.
  uint8_t lo = 0x80, hi = 0xBF;
  uint32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    more = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    more = 2;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogate halves
  } else if (b >= 0xF0 && b <= 0xF4) {
    more = 3;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0xFFFD;
  }
  // E2 82 AC starts with cp 0x02, becomes 0x82 after the second byte and 0x20AC after the third.
  for (unsigned k = 0; k < more; ++k) {
    // The offending byte is not consumed: E2 41 gives U+FFFD, and the next call reads 41 as "A".
    if (*i >= len || s[*i] < lo || s[*i] > hi) return 0xFFFD;
    cp = cp << 6 | (s[(*i)++] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return cp;
}

// UTF-16 units of the text into `units` (room for `len` units: never more than one per byte).
size_t to_utf16(const uint8_t* s, size_t len, uint16_t* units) {
  size_t n = 0;
  size_t i = 0;
  while (i < len) {
    uint32_t cp = next_code_point(s, len, &i);
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: the upper ten bits 0x3D give D83D, the lower ten 0x200
      // give DE00. Four input bytes make two units, so the room is enough.
      cp -= 0x10000;
      units[n++] = static_cast<uint16_t>(0xD800 | cp >> 10);
      units[n++] = static_cast<uint16_t>(0xDC00 | (cp & 0x3FF));
    } else {
      units[n++] = static_cast<uint16_t>(cp);
    }
  }
  return n;
}

// --- encoder -------------------------------------------------------------------------------------

// One object of the flat list: a node, or a dictionary key (node null). `span` is the number of
// objects of its subtree, itself included, so the objects of a container's children can be found.
struct Obj {
  const bp_node* node;
  const char* key;
  uint32_t span;
};

struct Flat {
  Obj* v = nullptr;
  uint32_t n = 0;
  uint32_t cap = 0;
  bool failed = false;

  uint32_t push(const bp_node* node, const char* key) {
    // 0 is also the index of the root, so the result alone does not show a failure; callers look
    // at `failed`.
    if (failed) return 0;
    if (n == cap) {
      uint32_t c = cap == 0 ? 64 : cap * 2;
      // The comparison catches a doubled count that wrapped in 32 bits.
      Obj* q = c > cap ? static_cast<Obj*>(std::realloc(v, static_cast<size_t>(c) * sizeof(Obj)))
                       : nullptr;
      if (q == nullptr) {
        failed = true;
        return 0;
      }
      v = q;
      cap = c;
    }
    // A span of 1 is final for keys; flatten sets it for nodes once their children are in.
    v[n] = Obj{node, key, 1};
    return n++;
  }
};

// Lays the tree out as node, then its keys, then each child's whole subtree. {a: [1], b: 2}
// becomes 0 dictionary, 1 "a", 2 "b", 3 array, 4 the 1, 5 the 2, with span 2 for the array and 6
// for the root. put_object derives its references from exactly this order.
void flatten(Flat* f, const bp_node* node) {
  uint32_t at = f->push(node, nullptr);
  if (f->failed) return;
  if (node->type == BP_DICT) {
    for (uint32_t i = 0; i < node->count; ++i) f->push(nullptr, node->keys[i]);
  }
  if (is_container(node)) {
    for (uint32_t i = 0; i < node->count; ++i) flatten(f, node->items[i]);
  }
  // Goes through the index, since pushes for the children may have moved the array.
  if (!f->failed) f->v[at].span = f->n - at;
}

// Takes the shortest of four widths: 200 becomes 10 C8 and 300 becomes 11 01 2C. Values with the
// top bit set must not come here, as an 8-byte integer is read back as signed; put_object handles
// those first.
void put_int_object(Out* o, uint64_t v) {
  if (v < 0x100) {
    o->byte(0x10);
    o->be(v, 1);
  } else if (v < 0x10000) {
    o->byte(0x11);
    o->be(v, 2);
  } else if (v < 0x100000000ull) {
    o->byte(0x12);
    o->be(v, 4);
  } else {
    o->byte(0x13);
    o->be(v, 8);
  }
}

// Counts up to 14 sit in the low nibble. From 15 on the nibble is F and an integer object follows:
// a 20-byte ASCII string starts 5F 10 14.
void put_marker(Out* o, uint8_t type, uint32_t count) {
  if (count < 15) {
    o->byte(static_cast<uint8_t>(type << 4 | count));
  } else {
    o->byte(static_cast<uint8_t>(type << 4 | 0xF));
    put_int_object(o, count);
  }
}

// The count means bytes for ASCII text but UTF-16 units otherwise: "é", two bytes in UTF-8, is
// written as 61 00 E9.
void put_string(Out* o, const char* text, size_t len) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  bool ascii = true;
  for (size_t i = 0; i < len && ascii; ++i) ascii = s[i] < 0x80;
  if (ascii) {
    put_marker(o, 0x5, static_cast<uint32_t>(len));
    o->bytes(s, len);
    return;
  }
  // One unit per input byte is enough for to_utf16. The length is not 0 here, since empty text has
  // already gone out as ASCII.
  uint16_t* units = static_cast<uint16_t*>(std::malloc(len * sizeof(uint16_t)));
  if (units == nullptr) {
    o->failed = true;
    return;
  }
  size_t n = to_utf16(s, len, units);
  put_marker(o, 0x6, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) o->be(units[i], 2);
  std::free(units);
}

// Writes object `at` alone; children appear as indexes of `ref` bytes and are written when
// bp_encode reaches them in the flat list.
void put_object(Out* o, const Flat& f, uint32_t at, unsigned ref) {
  const Obj& obj = f.v[at];
  if (obj.node == nullptr) {
    put_string(o, obj.key, std::strlen(obj.key));
    return;
  }
  const bp_node* n = obj.node;
  switch (n->type) {
    case BP_BOOL:
      o->byte(n->ival ? 0x09 : 0x08);
      break;
    case BP_INT: {
      uint64_t v = static_cast<uint64_t>(n->ival);
      // The same 64 bits can mean two numbers and isUnsigned decides: UINT64_MAX goes out as 14,
      // eight 00 and eight FF, while -1 goes out as 13 and eight FF.
      if (v >> 63 && n->isUnsigned) {
        o->byte(0x14);
        o->be(0, 8);
        o->be(v, 8);
      } else if (v >> 63) {
        o->byte(0x13);  // negative: 8-byte two's complement
        o->be(v, 8);
      } else {
        put_int_object(o, v);
      }
      break;
    }
    case BP_REAL: {
      uint64_t bits;
      std::memcpy(&bits, &n->rval, sizeof bits);
      o->byte(0x23);
      o->be(bits, 8);
      break;
    }
    case BP_STRING:
      // The stored count, not strlen, so zero bytes inside decoded text survive.
      put_string(o, n->text, n->count);
      break;
    case BP_DATA:
      put_marker(o, 0x4, n->count);
      o->bytes(n->blob, n->count);
      break;
    case BP_ARRAY: {
      put_marker(o, 0xA, n->count);
      // The first child directly follows the array, and each span leads over a whole subtree to
      // the next child.
      uint32_t child = at + 1;
      for (uint32_t i = 0; i < n->count; ++i) {
        o->be(child, ref);
        child += f.v[child].span;
      }
      break;
    }
    case BP_DICT: {
      put_marker(o, 0xD, n->count);
      // Keys directly follow their dictionary, one object each. With two entries at index 0 they
      // are 1 and 2, and the first value is 3.
      for (uint32_t i = 0; i < n->count; ++i) o->be(at + 1 + i, ref);
      uint32_t child = at + 1 + n->count;
      for (uint32_t i = 0; i < n->count; ++i) {
        o->be(child, ref);
        child += f.v[child].span;
      }
      break;
    }
    default:
      o->failed = true;  // not a node of this library
      break;
  }
}

// --- decoder -------------------------------------------------------------------------------------

struct Dec {
  const uint8_t* d;
  // Held in 64 bits though inputs have 32-bit lengths, so the sums of offsets and sizes checked
  // against it do not wrap.
  uint64_t len;
  unsigned osize;
  unsigned rsize;
  uint64_t objects;
  uint64_t table;
  uint64_t nodes_left;  // nodes the tree may still take
  uint64_t bytes_left;  // text and data bytes it may still take
};

// Checks no bounds: the caller makes sure that `width` bytes, at most 8, lie inside the input.
uint64_t read_be(const uint8_t* p, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}

bool take_bytes(Dec* d, uint64_t n) {
  // Compared before subtracting, as the unsigned budget would wrap instead of going below zero.
  if (n > d->bytes_left) return false;
  d->bytes_left -= n;
  return true;
}

// UTF-16 units to UTF-8; a surrogate half without its partner becomes U+FFFD.
char* utf16_to_utf8(const uint8_t* p, uint32_t units, uint32_t* out_len) {
  // A unit takes at most three bytes of UTF-8, and a surrogate pair takes four for its two units;
  // one more holds the terminator.
  char* t = static_cast<char*>(std::malloc(static_cast<size_t>(units) * 3 + 1));
  if (t == nullptr) return nullptr;
  size_t n = 0;
  for (uint32_t i = 0; i < units; ++i) {
    uint32_t cp = static_cast<uint32_t>(p[2 * i]) << 8 | p[2 * i + 1];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units) {
      uint32_t lo = static_cast<uint32_t>(p[2 * i + 2]) << 8 | p[2 * i + 3];
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, and the extra step skips the second
        // half.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    if (cp < 0x80) {
      t[n++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      t[n++] = static_cast<char>(0xC0 | cp >> 6);
      t[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      t[n++] = static_cast<char>(0xE0 | cp >> 12);
      t[n++] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      t[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      t[n++] = static_cast<char>(0xF0 | cp >> 18);
      t[n++] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      t[n++] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      t[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  t[n] = '\0';
  *out_len = static_cast<uint32_t>(n);
  return t;
}

bp_node* decode_object(Dec* d, uint64_t index, unsigned depth);

// The element count of the object whose marker is at `off` (low nibble `nibble`); *p moves past
// the marker and a count object. False when the count object is not a 1- to 8-byte integer inside
// the input, or holds more than a count can.
bool read_count(const Dec* d, uint64_t off, unsigned nibble, uint64_t* p, uint64_t* count) {
  *p = off + 1;
  if (nibble < 15) {
    *count = nibble;
    return true;
  }
  if (*p >= d->len) return false;
  uint8_t m = d->d[*p];
  if (m >> 4 != 0x1 || (m & 0xF) > 3) return false;
  // The nibble is the power of two of the width. For 11 01 2C it is 1, so two bytes are read, the
  // count is 300 and *p moves by three.
  unsigned width = 1u << (m & 0xF);
  if (*p + 1 + width > d->len) return false;
  *count = read_be(d->d + *p + 1, width);
  *p += 1 + width;
  return *count <= UINT32_MAX;
}

bp_node* decode_container(Dec* d, uint8_t type, uint64_t p, uint64_t count, unsigned depth) {
  uint64_t refs = type == 0xD ? 2 * count : count;
  // Checked before anything is allocated or read. With a count below 2^32 and at most 8 bytes per
  // reference the product stays under 2^37.
  if (p + refs * d->rsize > d->len) return nullptr;
  bp_node* c = type == 0xD ? bp_dict() : bp_array();
  if (c == nullptr) return nullptr;
  const uint8_t* r = d->d + p;
  for (uint64_t i = 0; i < count; ++i) {
    char* key = nullptr;
    if (type == 0xD) {
      bp_node* k = decode_object(d, read_be(r + i * d->rsize, d->rsize), depth + 1);
      // A key is an object like any other: it uses up a node of the budget and has to be a string.
      if (k == nullptr || k->type != BP_STRING) {
        bp_free(k);
        bp_free(c);
        return nullptr;
      }
      key = k->text;  // the key up to its first zero byte
      // The text now belongs to `key`; without this bp_free would release it together with the
      // node.
      k->text = nullptr;
      bp_free(k);
    }
    // The key references come first, then the value references: with three entries of one byte
    // each, the keys are at r[0] to r[2] and the values at r[3] to r[5].
    uint64_t ref = read_be(r + (type == 0xD ? count + i : i) * d->rsize, d->rsize);
    bp_node* v = decode_object(d, ref, depth + 1);
    if (v == nullptr || append(c, key, v) == nullptr) {
      // When append fails it has already freed the key and the value, so the key is freed here
      // only if append was not called.
      if (v == nullptr) std::free(key);
      bp_free(c);
      return nullptr;
    }
  }
  return c;
}

bp_node* decode_object(Dec* d, uint64_t index, unsigned depth) {
  // The depth limit ends a container that refers to itself, and the index test keeps the offset
  // lookup inside the table.
  if (depth > 32 || index >= d->objects || d->nodes_left == 0) return nullptr;
  // Paid per visit, not per stored object: an object that is referred to ten times costs ten
  // nodes, as it is built ten times.
  --d->nodes_left;
  uint64_t entry = d->table + index * d->osize;
  if (entry + d->osize > d->len) return nullptr;
  uint64_t off = read_be(d->d + entry, d->osize);
  if (off >= d->len) return nullptr;
  uint8_t marker = d->d[off];
  uint8_t type = marker >> 4;
  unsigned nibble = marker & 0xF;
  const uint8_t* at = d->d + off + 1;
  uint64_t room = d->len - off - 1;  // bytes after the marker
  switch (type) {
    case 0x0:
      return marker == 0x08 || marker == 0x09 ? bp_bool(marker == 0x09) : nullptr;
    case 0x1: {
      if (nibble > 4 || (1u << nibble) > room) return nullptr;
      unsigned width = 1u << nibble;
      // Of a 16-byte integer the low eight bytes are kept, which matches how put_object writes
      // large unsigned values. bp_uint then marks it unsigned if its top bit is set.
      uint64_t v = read_be(at + (width == 16 ? 8 : 0), width == 16 ? 8 : width);
      bp_node* n = bp_uint(v);
      if (n != nullptr && width == 8) n->isUnsigned = 0;  // 8-byte integers are signed
      return n;
    }
    case 0x2: {
      if (nibble == 2 && room >= 4) {
        uint32_t bits = static_cast<uint32_t>(read_be(at, 4));
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return bp_real(static_cast<double>(f));
      }
      // An 8-byte real continues into the case below. That one also takes type 0x3, a date in this
      // format, so dates become plain BP_REAL nodes.
      if (nibble != 3 || room < 8) return nullptr;
      [[fallthrough]];
    }
    case 0x3: {
      if (room < 8) return nullptr;
      uint64_t bits = read_be(at, 8);
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return bp_real(v);
    }
    case 0x4:
    case 0x5:
    case 0x6:
    case 0xA:
    case 0xD: {
      uint64_t p, count;
      if (!read_count(d, off, nibble, &p, &count)) return nullptr;
      if (type == 0xA || type == 0xD) return decode_container(d, type, p, count, depth);
      uint64_t size = type == 0x6 ? 2 * count : count;
      // The size is charged before the copy is allocated, so a string shared by many references is
      // paid for each time.
      if (p + size > d->len || !take_bytes(d, size)) return nullptr;
      if (type == 0x4) return bp_data(d->d + p, static_cast<uint32_t>(count));
      bp_node* n = make(BP_STRING);
      if (n == nullptr) return nullptr;
      if (type == 0x5) {
        n->text = copy_text(reinterpret_cast<const char*>(d->d + p), count);
        n->count = static_cast<uint32_t>(count);
      } else {
        // The count becomes the number of UTF-8 bytes produced, not the number of units read.
        n->text = utf16_to_utf8(d->d + p, static_cast<uint32_t>(count), &n->count);
      }
      if (n->text == nullptr) {
        bp_free(n);
        return nullptr;
      }
      return n;
    }
    default:
      return nullptr;  // uids, sets, ordered sets and the markers the format leaves unused
  }
}

// --- printer -------------------------------------------------------------------------------------

struct Text {
  // Not terminated while text is added. Both add functions stop while one byte is still free, and
  // bp_print puts the terminator there.
  char* buf;
  uint32_t size;
  uint32_t len;

  void add(const char* s) {
    for (; *s != '\0' && len + 1 < size; ++s) buf[len++] = *s;
  }
  void add(const char* s, uint32_t n) {
    for (uint32_t i = 0; i < n && len + 1 < size; ++i) buf[len++] = s[i];
  }
};

void print(Text* t, const bp_node* n, unsigned depth) {
  char num[40];
  if (n == nullptr) {
    t->add("?");
    return;
  }
  switch (n->type) {
    case BP_BOOL:
      t->add(n->ival ? "true" : "false");
      return;
    case BP_INT:
      std::snprintf(num, sizeof num, "%lld", static_cast<long long>(n->ival));
      t->add(num);
      return;
    case BP_REAL:
      std::snprintf(num, sizeof num, "%g", n->rval);
      t->add(num);
      return;
    case BP_STRING:
      t->add("\"");
      // Added by count, so a zero byte inside the text does not end it.
      t->add(n->text, n->count);
      t->add("\"");
      return;
    case BP_DATA:
      std::snprintf(num, sizeof num, "<%u bytes>", n->count);
      t->add(num);
      return;
    case BP_ARRAY:
    case BP_DICT:
      t->add(n->type == BP_ARRAY ? "[" : "{");
      // The root has depth 0, so containers on the eighth level show only "..." between their
      // brackets.
      if (depth >= 7) {
        t->add("...");
      } else {
        for (uint32_t i = 0; i < n->count; ++i) {
          if (i > 0) t->add(", ");
          if (n->type == BP_DICT) {
            t->add(n->keys[i]);
            t->add(": ");
          }
          print(t, n->items[i], depth + 1);
        }
      }
      t->add(n->type == BP_ARRAY ? "]" : "}");
      return;
    default:
      t->add("?");
      return;
  }
}

}  // namespace

// --- constructors and containers -----------------------------------------------------------------

bp_node* bp_bool(int value) {
  bp_node* n = make(BP_BOOL);
  if (n != nullptr) n->ival = value != 0;
  return n;
}

bp_node* bp_int(int64_t value) {
  bp_node* n = make(BP_INT);
  if (n != nullptr) n->ival = value;
  return n;
}

bp_node* bp_uint(uint64_t value) {
  bp_node* n = make(BP_INT);
  if (n != nullptr) {
    n->ival = static_cast<int64_t>(value);
    // The top bit is the one case where the signed field misstates the value: UINT64_MAX is stored
    // as -1 with the flag set.
    n->isUnsigned = static_cast<uint32_t>(value >> 63);
  }
  return n;
}

bp_node* bp_real(double value) {
  bp_node* n = make(BP_REAL);
  if (n != nullptr) n->rval = value;
  return n;
}

bp_node* bp_str(const char* text) {
  // A null result can be handed straight to bp_add or bp_set, which refuse it and leave the
  // container unchanged.
  if (text == nullptr) return nullptr;
  bp_node* n = make(BP_STRING);
  if (n == nullptr) return nullptr;
  size_t len = std::strlen(text);
  n->text = len <= UINT32_MAX ? copy_text(text, len) : nullptr;
  if (n->text == nullptr) {
    std::free(n);
    return nullptr;
  }
  n->count = static_cast<uint32_t>(len);
  return n;
}

bp_node* bp_data(const void* bytes, uint32_t size) {
  bp_node* n = make(BP_DATA);
  if (n == nullptr) return nullptr;
  // malloc(0) may return null, which would look like a lack of memory; with one byte, empty data
  // is a valid node.
  n->blob = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
  if (n->blob == nullptr) {
    std::free(n);
    return nullptr;
  }
  if (size > 0) std::memcpy(n->blob, bytes, size);
  n->count = size;
  return n;
}

bp_node* bp_array() { return make(BP_ARRAY); }
bp_node* bp_dict() { return make(BP_DICT); }

// Takes over `node` in any case: it is freed on failure and belongs to the array on success. The
// returned pointer is the same node, so it must not be freed or put into a second container.
bp_node* bp_add(bp_node* array, bp_node* node) {
  if (array == nullptr || array->type != BP_ARRAY || node == nullptr) {
    bp_free(node);
    return nullptr;
  }
  return append(array, nullptr, node);
}

bp_node* bp_set(bp_node* dict, const char* key, bp_node* node) {
  if (dict == nullptr || dict->type != BP_DICT || node == nullptr || key == nullptr) {
    bp_free(node);
    return nullptr;
  }
  // The caller keeps its own key. Existing entries are not searched: setting a key twice stores
  // two entries, and bp_get finds the earlier one.
  char* k = copy_text(key, std::strlen(key));
  if (k == nullptr) {
    bp_free(node);
    return nullptr;
  }
  return append(dict, k, node);
}

// Releases the whole subtree, so pointers obtained from bp_get or bp_text end with it. A node that
// sits in a container must not be passed here by itself.
void bp_free(bp_node* node) {
  if (node == nullptr) return;
  if (is_container(node)) {
    for (uint32_t i = 0; i < node->count; ++i) {
      bp_free(node->items[i]);
      if (node->type == BP_DICT) std::free(node->keys[i]);
    }
  }
  std::free(node->items);
  std::free(node->keys);
  std::free(node->text);
  std::free(node->blob);
  std::free(node);
}

// --- look-ups ------------------------------------------------------------------------------------

bp_node* bp_get(const bp_node* dict, const char* key) {
  // The result still belongs to the dictionary. A wrong type gives null just like a missing key,
  // so look-ups can be nested without checks in between.
  if (dict == nullptr || dict->type != BP_DICT || key == nullptr) return nullptr;
  for (uint32_t i = 0; i < dict->count; ++i)
    if (std::strcmp(dict->keys[i], key) == 0) return dict->items[i];
  return nullptr;
}

const char* bp_text(const bp_node* dict, const char* key) {
  const bp_node* n = bp_get(dict, key);
  return n != nullptr && n->type == BP_STRING ? n->text : nullptr;
}

int bp_num(const bp_node* node, uint64_t* out) {
  if (node == nullptr) return -1;
  if (node->type == BP_BOOL || node->type == BP_INT) {
    *out = static_cast<uint64_t>(node->ival);
    return 0;
  }
  if (node->type != BP_REAL) return -1;
  // Reals lose their fraction towards zero and are then held to the int64_t range, since casting a
  // double outside it is undefined. -3.7 becomes -3, delivered as its two's complement bits.
  double r = std::trunc(node->rval);
  int64_t v;
  if (std::isnan(r)) {
    v = 0;
  } else if (r >= 9223372036854775808.0) {
    v = INT64_MAX;
  } else if (r <= -9223372036854775808.0) {
    v = INT64_MIN;
  } else {
    v = static_cast<int64_t>(r);
  }
  *out = static_cast<uint64_t>(v);
  return 0;
}

int64_t bp_num_or(const bp_node* dict, const char* key, int64_t fallback) {
  uint64_t v;
  // v is set only when bp_num returns 0, and only then is it read.
  return bp_num(bp_get(dict, key), &v) == 0 ? static_cast<int64_t>(v) : fallback;
}

// --- codec and printer ---------------------------------------------------------------------------

uint8_t* bp_encode(const bp_node* root, uint32_t* length) {
  if (root == nullptr) return nullptr;
  Flat f;
  flatten(&f, root);
  if (f.failed) {
    std::free(f.v);
    return nullptr;
  }
  // The highest index is one below the count, so 255 objects still fit one byte; 256 already
  // switch to two.
  unsigned ref = f.n < 0x100 ? 1 : f.n < 0x10000 ? 2 : 4;
  uint64_t* offsets = static_cast<uint64_t*>(std::malloc(f.n * sizeof(uint64_t)));
  Out o;
  if (offsets == nullptr) o.failed = true;
  o.bytes("bplist00", 8);
  for (uint32_t i = 0; i < f.n && !o.failed; ++i) {
    // Noted before the object is written: this is the position of its marker, the first one being
    // 8, right after the header.
    offsets[i] = o.len;
    put_object(&o, f, i, ref);
  }
  uint64_t table = o.len;
  // The table lies behind the objects, so a width that holds its position holds each offset in it.
  // Four bytes are enough because Out never grows past 2^31.
  unsigned osize = table < 0x100 ? 1 : table < 0x10000 ? 2 : table < 0x1000000 ? 3 : 4;
  for (uint32_t i = 0; i < f.n && !o.failed; ++i) o.be(offsets[i], osize);
  // Byte 6 is the offset width, byte 7 the reference width, then come the object count, the top
  // object and the table position in eight bytes each. The top object stays 0, as flatten puts the
  // root first.
  uint8_t trailer[32] = {};
  trailer[6] = static_cast<uint8_t>(osize);
  trailer[7] = static_cast<uint8_t>(ref);
  for (int i = 0; i < 8; ++i) {
    trailer[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(f.n) >> (56 - 8 * i));
    trailer[24 + i] = static_cast<uint8_t>(table >> (56 - 8 * i));
  }
  o.bytes(trailer, sizeof trailer);
  std::free(offsets);
  std::free(f.v);
  if (o.failed) {
    std::free(o.p);
    return nullptr;
  }
  // The caller owns the returned buffer, which comes from realloc and is released with free.
  if (length != nullptr) *length = static_cast<uint32_t>(o.len);
  return o.p;
}

bp_node* bp_decode(const uint8_t* data, uint32_t length) {
  // 40 bytes are the 8 of the header and the 32 of the trailer; anything shorter would make the
  // two overlap.
  if (data == nullptr || length < 40 || std::memcmp(data, "bplist00", 8) != 0) return nullptr;
  const uint8_t* t = data + length - 32;
  Dec d;
  d.d = data;
  d.len = length;
  d.osize = t[6];
  d.rsize = t[7];
  d.objects = read_be(t + 8, 8);
  uint64_t top = read_be(t + 16, 8);
  d.table = read_be(t + 24, 8);
  // Tested before the division below, which a width of 0 would break; 8 is the most that read_be
  // can hold.
  if (d.osize < 1 || d.osize > 8 || d.rsize < 1 || d.rsize > 8) return nullptr;
  if (d.table >= 0x100000000ull || d.table >= d.len) return nullptr;
  // Divides instead of multiplying, as a huge object count from the trailer could wrap the product
  // and pass.
  if (d.objects > (d.len - d.table) / d.osize) return nullptr;
  // Without shared objects no tree holds more nodes than the input has bytes; a list that refers
  // to one object many times over cannot make more than that either.
  d.nodes_left = length;
  d.bytes_left = static_cast<uint64_t>(length) * kBpCopyFactor;
  // The top index needs no check here: decode_object compares it with the object count as it does
  // for any reference.
  return decode_object(&d, top, 0);
}

void bp_print(const bp_node* node, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return;
  Text t{buffer, size, 0};
  print(&t, node, 0);
  // t.len is at most size - 1, so the terminator fits even when the text was cut.
  buffer[t.len] = '\0';
}
