// TLS and discovery probe of vyn_aa_native: the first stages of an Android Auto session on their
// own, over the accessory's bulk pipes and with no session engine: the TLS 1.2 handshake and,
// with discovery, the AuthComplete notice, one ServiceDiscoveryRequest from the phone and a
// ByeByeRequest in answer. Single-threaded; prints one status line per step.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "usb_transfer.h"

// Frees any earlier client, makes a new one and initialises it from its environment. False (after
// "AA_TLS_INIT_FAILED <error>") when that fails; no client is left then.
bool vyn_tls_probe_init();
// Destroys the client, if any.
void vyn_tls_probe_free();
// Runs the handshake stage and, with `discover`, the discovery stage: 0 on success, 3 on any
// failure (also without a client or a transfer function).
int vyn_tls_probe_run(vyn_transfer_fn transfer, void* context, bool discover);

namespace vyn::tls_probe {

// Reads a varint of at most 10 bytes at `position` and advances it; the tenth byte may only be 0
// or 1. False when the bytes end first or the tenth byte is larger.
bool varint(const std::vector<uint8_t>& bytes, size_t& position, uint64_t& value);

// Walks a protobuf message field by field (at most 256 fields, field numbers 1..0x1FFFFFFF, wire
// types 0, 1, 2 and 5, every value inside the bytes). Gives the number of top-level fields.
bool walkMessage(const std::vector<uint8_t>& bytes, size_t start, unsigned& fields);

}  // namespace vyn::tls_probe
