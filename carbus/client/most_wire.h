// The MOST server's requests, notifications and message header as the car-bus client speaks them.
// No logic.
//
// Requests (payloads in DSI u32 and string encodings, little-endian):
//   15  register client              DSI string: the client name
//   1   register device-controller   u32 client id, u32 key count, keys as u16, zero padding to 4
//   2   send one MOST message        u32 client id, the 32-byte header, payload, zero padding to 4
// Notifications: 0x80000000 registration answer (u32 client id, 0xFFFFFFFF refused; u16 own
// device address at bytes 4-5), 0xC0000000 communication state (u32; 2 = ok), 0xC0000001 the MOST
// registry (u32 count, then entries {u16 address, u8 instance, u8 fblock}), 0x80000001 one MOST
// message (header and payload).
//
// MOST message header, 32 bytes, little-endian:
//   0 tx  4 varA  8 varB  12 target(u16)  14 source(u16)  16 fblock  17 inst  18 fkt(u16)
//   20 op  21-23 zero  24 tag  28 payload length  32.. payload
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vyn::most {

constexpr const char* kServerName = "DSYSMOSTServer";
constexpr const char* kServerSide = "MOSTSubSystem";
constexpr const char* kDefaultRole = "MOSTSubSystemIntel";
constexpr int kDefaultMajor = 4;
constexpr int kDefaultMinor = 4;

constexpr uint32_t kRequestRegister = 15;
constexpr uint32_t kRequestDevCtrl = 1;
constexpr uint32_t kRequestMessage = 2;

constexpr uint32_t kNotifyRegistered = 0x80000000;
constexpr uint32_t kNotifyMessage = 0x80000001;
constexpr uint32_t kNotifyComm = 0xC0000000;
constexpr uint32_t kNotifyRegistry = 0xC0000001;

constexpr uint32_t kClientRefused = 0xFFFFFFFF;
constexpr uint32_t kCommOk = 2;
constexpr uint32_t kOwnTag = 0xFFFF;  // in a sent message: the own client id
constexpr size_t kRegisteredMinLength = 6;
constexpr size_t kCommMinLength = 4;

constexpr size_t kHeaderBytes = 32;
constexpr size_t kOffTx = 0;
constexpr size_t kOffVarA = 4;
constexpr size_t kOffVarB = 8;
constexpr size_t kOffTarget = 12;
constexpr size_t kOffSource = 14;
constexpr size_t kOffFblock = 16;
constexpr size_t kOffInst = 17;
constexpr size_t kOffFkt = 18;
constexpr size_t kOffOp = 20;
constexpr size_t kOffTag = 24;
constexpr size_t kOffLength = 28;

// Receive classes by the header words.
constexpr uint32_t kVarANormal = 2;       // any other varA: noinfo
constexpr uint32_t kTxSegmented = 1;      // with varB 19, 20, 21: first, middle, last
constexpr uint32_t kVarBSegFirst = 19;
constexpr uint32_t kVarBSegLast = 21;
constexpr uint32_t kVarBTxStatusLow = 4;  // varB 4..9: txstatus
constexpr uint32_t kVarBTxStatusHigh = 9;

// Notifications subscribed at every attach, in this order.
constexpr uint32_t kClientSubscriptions[] = {0xC0000002, 0xC0000003, 0xC0000001, 0x80000001,
                                             0x80000002, 0x80000003, 0x80000004, 0x80000005,
                                             0x80000006, 0x80000007};

}  // namespace vyn::most
