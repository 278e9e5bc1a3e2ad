// Cutting the Annex-B byte stream of the video FIFO into access units.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "presenter.h"

constexpr size_t kReadBufferSize = 1048576;

struct AuAssembly {
  uint8_t* read_buf;   // kReadBufferSize bytes read but not yet consumed
  uint8_t* au;         // the access unit being assembled (kAuBufferSize bytes)
  size_t filled = 0;
  size_t scan = 0;
  long open = -1;      // read-buffer position where the open NAL unit begins, -1 none
  size_t au_len = 0;
  bool has_vcl = false;
  void (*dispatch)(uint32_t length) = nullptr;
};

// The presenter's assembly on its static buffers, handing access units to dispatch_au.
AuAssembly* au_assembly();

void au_reset(AuAssembly* a);
// Room left in the read buffer; a full buffer is dropped first ("input overflow, resync").
size_t au_prepare_read(AuAssembly* a);
// `n` bytes were read into read_buf + filled.
void au_feed(AuAssembly* a, size_t n);
// The writer closed the FIFO: the open unit is closed like at a start code and what is left of
// the access unit is dispatched.
void au_writer_closed(AuAssembly* a);
