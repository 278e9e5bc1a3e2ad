// Byte positions of the DSI library's objects as this client uses them (i386), and the values
// every request passes. No logic.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vyn::dsi_layout {

constexpr size_t kConnectionBytes = 204;  // CDSIConnection block
constexpr size_t kClientBytes = 396;      // CDSIClient block
constexpr size_t kStreamBytes = 256;      // CDSIOStream, on the caller's stack

// In the CDSIClient object (word 0 is its virtual-table pointer).
constexpr size_t kPartyOffset = 272;
constexpr size_t kServerPartyOffset = 280;
constexpr size_t kChannelOffset = 304;
constexpr size_t kSocketOffset = 312;
constexpr size_t kHandleOffset = 320;

// The client's virtual table: slots copied, and the three this client replaces.
constexpr size_t kVtableSlots = 32;
constexpr size_t kSlotAttached = 3;
constexpr size_t kSlotDetached = 4;
constexpr size_t kSlotData = 7;

// The message object handed to the data slot.
constexpr size_t kMsgLengthOffset = 8;
constexpr size_t kMsgDataOffset = 16;
constexpr size_t kMsgTypeOffset = 68;
constexpr size_t kMsgIdOffset = 72;
constexpr size_t kMsgSequenceOffset = 76;

constexpr unsigned kRequestType = 0x100;
constexpr unsigned kCommand = 7;

static_assert(sizeof(void*) == 4, "the DSI library's layout is the i386 one");
static_assert(kHandleOffset + sizeof(int32_t) <= kClientBytes, "client int within the block");
static_assert(kMsgSequenceOffset + sizeof(uint32_t) <= 80, "message object");

}  // namespace vyn::dsi_layout
