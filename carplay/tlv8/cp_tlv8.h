// TLV8: the body format of the pairing requests. A sequence of items, each one byte type, one byte
// length L and L bytes of value. A value longer than 255 bytes travels as consecutive items of the
// same type, 255 bytes each but the last; a reader joins consecutive items of one type.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Room that tlv_put needs for a value of `len` bytes: two header bytes per item of at most 255.
constexpr size_t tlv_size(size_t len) { return len + 2 * (len == 0 ? 1 : (len + 254) / 255); }

// The value of `type` (its consecutive items joined) copied into `out`; returns its length.
// Items are walked while each lies wholly inside the input: an item running past the end stops the
// walk. An item of the type that follows an item of another type starts the value anew, so the
// last separate occurrence wins. -1 when the type is absent, when the input is shorter than two
// bytes or its first item runs past the end, or when the value is longer than `cap` (then `out`
// may hold part of it).
int tlv_get(const uint8_t* tlv, size_t len, uint8_t type, uint8_t* out, size_t cap);

// Appends the item(s) of `value` at out + *len and advances *len; a value of length 0 still makes
// one item of length 0. The caller's buffer holds at least *len + tlv_size(vlen) bytes.
void tlv_put(uint8_t* out, size_t* len, uint8_t type, const uint8_t* value, size_t vlen);
