// The transfer contract between the USB accessory link and the code that runs on top of it (the
// session runner, the TLS and discovery probe).
//
// direction 0 sends the `*length` bytes of `data` to the phone; direction 1 receives at most
// `*length` bytes into `data`. On success `*length` becomes the number of bytes moved and the
// result is true; false means the link is unusable.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef bool (*vyn_transfer_fn)(void* context, int direction, uint8_t* data, size_t* length);

// Receiving in place, where a transport offers it: at most `limit` bytes from the phone, left in
// the transport's own buffer; on success `*data` points at them and `*length` is their number,
// both valid until the next receive on `context`. False as for vyn_transfer_fn.
typedef bool (*vyn_receive_fn)(void* context, size_t limit, const uint8_t** data, size_t* length);

#ifdef __cplusplus
}
#endif
