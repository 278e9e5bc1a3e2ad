// The accessory's description for the iPhone's /info request: names and features, audio formats
// and latencies, the display and its view area, the three HID input devices, and the car's icon
// with its label for the CarPlay home screen.
//
// The icon, always tried in this order: the installer's PNG file
// "/var/opt/hmi/data/rw/CorvaneRT/carplay.oem-icon.png" (used as it is when it is a PNG of
// 16..192 px), a round logo cut out of the head unit's own logo pictures (RGB565;
// "/fs/sda0/opt/mm/data/ipodlogo/zem_310_168.logo", then ".../zem_166_76.logo"), a drawn disc; the
// last two are 120 x 120 RGBA written by our own PNG writer (one stored DEFLATE block). The label
// is read at every /info from "/var/opt/hmi/data/rw/CorvaneRT/carplay.oem-label".
//
// Threads: info_plist runs on any session thread. The icon cache (made by the first /info that
// can make one, kept for the process's life) is made and read under one lock; the CRC table of
// the PNG writer is built once (a function-local static). Nothing else is shared.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cp_bplist.h"

// The display's identifier, in /info and in the view-area commands.
extern const char kDisplayId[];  // "e5f7a68d-7b0f-4305-984b-974f677a150b"

enum : unsigned {
  kIconSide = 120,                          // the round logo and the disc
  kIconRgbaBytes = kIconSide * kIconSide * 4,
  kPngBytes = 57788,                        // every PNG png_encode writes
  kOemIconMax = 204800,                     // the installer's icon file
  kCarLogoMax = 0x28000,                    // a car logo file
  kLabelMax = 63,
};

// The /info dictionary (its keys in their fixed order); null when memory is short.
bp_node* info_plist();

// The icon label: the label file's first line (at most 63 bytes, cut at CR or LF and never inside
// a UTF-8 character), or "ZEM" when it is missing or that line is empty.
void info_label(char out[kLabelMax + 1]);

// 120 x 120 RGBA pixels (row by row, R G B A) as a PNG of kPngBytes bytes (malloc'ed, the length
// in *len); null when memory is short.
uint8_t* png_encode(const uint8_t* rgba, size_t* len);
// Writes one chunk at `offset` of `buffer` (which has room for 12 + length more bytes): the
// big-endian length, the type, the data and the CRC-32 of type and data. The new offset.
size_t png_chunk(size_t offset, uint8_t* buffer, const char type[4], const uint8_t* data,
                 uint32_t length);

// The round logo of one car logo file's bytes, in 120 x 120 RGBA: 1 made, 0 when the file is no
// usable logo (too short, width outside 32..1024, height below 32, a stride below two bytes a
// pixel, fewer bytes than its rows), -1 when it is usable but holds no round logo (no dark box
// larger than 24 x 24 pixels). `path` is for the log lines.
int round_logo(const char* path, const uint8_t* file, size_t n, uint8_t* rgba);
// The drawn disc: light grey (200, 200, 200) round a dark grey (32, 32, 32) disc, transparent
// outside a circle of 59.5 px with a soft edge of one pixel.
void drawn_disc(uint8_t* rgba);

// Builders of the list's parts; each returns its node (or appends to `array`), null or nothing
// when memory is short.
bp_node* resource(int64_t id);
bp_node* app_state(int64_t id, const char* key, int64_t value, bool is_boolean);
void latency(bp_node* array, int64_t type, const char* audio_type);  // audio_type may be null
void format(bp_node* array, int64_t type, const char* audio_type, uint64_t output_formats,
            uint64_t input_formats);
bp_node* hid_device(uint32_t id, const char* name, const uint8_t* descriptor, size_t length);
