// Binary property lists ("bplist00"): the request and answer bodies and event-channel commands of
// AirPlay. A tree of heap nodes, each owned by its parent; constructors, container operations and
// look-ups; an encoder, a decoder for input from the phone, and a one-line printer for logs.
//
// Encoding: every key and value is an object of its own (nothing is shared); strings with a byte
// of 0x80 or above are written as UTF-16 (four-byte UTF-8 as a surrogate pair, bytes that are no
// UTF-8 as U+FFFD); negative integers as 8-byte signed integers, values of 2^63 and above made by
// bp_uint as 16-byte integers.
//
// Decoding refuses (null, nothing partial) what it does not take: short input, another magic, a
// trailer or object out of range, an unsupported marker, a key that is no string, more than 33
// levels of nesting, and input whose objects are referenced more often than the input could hold
// without sharing: at most as many nodes as the input has bytes, and at most
// kBpCopyFactor times its length in text and data bytes. All ranges are checked in 64 bits.
//
// Not thread-safe per tree: one tree belongs to one thread at a time.
#pragma once

#include <stdint.h>

enum : uint32_t {
  BP_BOOL = 0,
  BP_INT = 1,
  BP_REAL = 2,
  BP_STRING = 3,
  BP_DATA = 4,
  BP_ARRAY = 5,
  BP_DICT = 6,
};

// Text and data bytes a decoded tree may hold, per byte of input.
enum : uint32_t { kBpCopyFactor = 32 };

struct bp_node {
  uint32_t type;
  int64_t ival;         // integer value; 0 or 1 for a boolean
  uint32_t isUnsigned;  // 1 when the integer is an unsigned value of 2^63 or more
  double rval;          // real value (a decoded date is its seconds)
  char* text;           // string: UTF-8, zero-terminated
  uint8_t* blob;        // data
  uint32_t count;       // string or data bytes, or elements of an array or dictionary
  uint32_t capacity;    // element slots of a container
  char** keys;          // dictionary keys, parallel to items
  bp_node** items;      // array elements or dictionary values
};

// Constructors: a new node, or null when memory runs out.
bp_node* bp_bool(int value);
bp_node* bp_int(int64_t value);
bp_node* bp_uint(uint64_t value);
bp_node* bp_real(double value);
bp_node* bp_str(const char* text);  // null text: null
bp_node* bp_data(const void* bytes, uint32_t size);
bp_node* bp_array();
bp_node* bp_dict();

// Appends `node` and returns it. When the container is null or of another type, `node` is null or
// memory runs out, `node` is freed and null returned, so constructors can be chained in unchecked.
// Dictionary keys are not unique: an existing key is not replaced, look-ups take the first.
bp_node* bp_add(bp_node* array, bp_node* node);
bp_node* bp_set(bp_node* dict, const char* key, bp_node* node);

// Frees the node and everything under it; null is allowed.
void bp_free(bp_node* node);

// The first entry of that key, or null (also for a node that is null or no dictionary).
bp_node* bp_get(const bp_node* dict, const char* key);
// The text of that entry when it is a string, else null.
const char* bp_text(const bp_node* dict, const char* key);
// 0 with the value of a boolean or integer (the 64 bits as stored) or of a real truncated toward
// zero (limited to the range of a signed 64-bit value, 0 for NaN); -1 for anything else.
int bp_num(const bp_node* node, uint64_t* out);
// bp_num of the entry of that key, or `fallback`.
int64_t bp_num_or(const bp_node* dict, const char* key, int64_t fallback);

// A new heap buffer (free() it) with the encoded list and its length; null when memory runs out.
uint8_t* bp_encode(const bp_node* root, uint32_t* length);
// A new tree, or null for input this decoder does not take.
bp_node* bp_decode(const uint8_t* data, uint32_t length);

// One line of text, always terminated, cut at size - 1 characters; size 0 writes nothing.
// Containers seven levels down print "...".
void bp_print(const bp_node* node, char* buffer, uint32_t size);
