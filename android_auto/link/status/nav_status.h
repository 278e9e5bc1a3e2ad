// Navigation status export: turn-by-turn guidance from the phone's navigation channel becomes the
// navigation state record "/fs/ram3/vyn-aa-native/nav.state" that the instrument cluster draws.
//
// The session hands every navigation message (id 0x8000 and up, the payload after the id) to
// nav_status on the session thread; g_nav keeps the current guidance for the whole process and the
// record is replaced as a whole (temporary file and rename) after every message that changes it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace vyn {

struct NavInfo {
  int32_t status = 0;   // navigation status as the phone reports it; 0 none
  int32_t type = 0;     // maneuver type of the next step
  int32_t unit = 0;     // display unit code of the distance
  int32_t type2 = -1;   // maneuver type of the step after it; -1 none
  int64_t dist_m = -1;  // metres to the next maneuver; -1 unknown
  int64_t angle = 0;    // turn or roundabout-exit angle of the next step
  bool has_angle = false;
  std::string road;
  std::string dist_text;
  std::string road2;
  std::string lanes;
  uint32_t seq = 0;     // records formatted so far
};

// The record's largest size (the formatted record, line ends included); it lives at
// kVynNavStatePath.
constexpr size_t kNavRecordCap = 511;
constexpr size_t kNavRoadCap = 120;

// Session callback: id is the 16-bit message id, payload the message after the id (null with
// length 0 when there is none); user is not used.
void nav_status(uint16_t id, const uint8_t* payload, uint32_t length, void* user);

// The steps of nav_status, for the session's tests and the fuzz target.
// Applies one message to `nav`; true when a record is due.
bool nav_apply(NavInfo* nav, uint16_t id, const uint8_t* payload, size_t length);
// The record text for `nav` as it stands (seq included), at most kNavRecordCap bytes.
std::string nav_format_record(const NavInfo& nav);

// Bounded protobuf reader: every function stays inside [data, data + length).
// A base-128 varint of at most 10 bytes; the cursor advances over what was read.
bool pb_varint(const uint8_t** cursor, const uint8_t* end, uint64_t* value);
// The first field `field` of wire type 0 (value) or 2 (pointer and length): returns the wire type,
// or -1 when there is none or the walk meets a malformed field first.
int pb_field(const uint8_t* data, size_t length, uint32_t field, uint64_t* value,
             const uint8_t** ptr, size_t* len);
// The first occurrence of `field`, when it is length-delimited.
bool pb_sub(const uint8_t* data, size_t length, uint32_t field, const uint8_t** ptr, size_t* len);
// The n-th (from 0) length-delimited occurrence of `field`.
bool pb_sub_nth(const uint8_t* data, size_t length, uint32_t field, unsigned n,
                const uint8_t** ptr, size_t* len);
// The first occurrence of `field`, when it is a varint, as a 64-bit two's-complement value.
bool pb_int(const uint8_t* data, size_t length, uint32_t field, int64_t* value);
// The first length-delimited occurrence as text, bytes 0..31 replaced by spaces; empty when absent.
std::string pb_str(const uint8_t* data, size_t length, uint32_t field);

}  // namespace vyn
