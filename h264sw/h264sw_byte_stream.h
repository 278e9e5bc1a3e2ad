// Extraction of one NAL unit from the front of a byte stream (start code prefixes), or of a
// buffer holding exactly one NAL unit. Emulation-prevention bytes are removed in place.
#pragma once

#include "h264sw_stream.h"

// Sets `r` to the NAL unit's payload and `*bytesRead` to how far the caller moves on (also on
// failure). H264SW_NOK: no start code, an invalid byte sequence or a bad emulation-prevention
// byte.
uint32_t h264swExtractNalUnit(uint8_t* buffer, uint32_t length, h264swBitReader* r,
                              uint32_t* bytesRead);
