// The files the phone programs write for the car side: the navigation state record
// "/fs/ram3/vyn-aa-native/nav.state" that the instrument cluster draws from, and the now-playing
// file "/fs/ram3/vyn-aa-nowplaying" that the controller bridge passes on. Both programs (Android
// Auto and CarPlay) write them through here, so the text form exists once.
//
// Both files are line based and both are replaced as a whole (vyn_atomic_replace: "<path>.tmp",
// then rename), so a reader sees the old or the new file, never a part. Text that came from a
// phone can never add a line: every byte below 32 in a text field becomes a blank here.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

extern const char kVynNavStatePath[];    // "/fs/ram3/vyn-aa-native/nav.state"
extern const char kVynNowPlayingPath[];  // "/fs/ram3/vyn-aa-nowplaying"

// One navigation state record, every line but `seq`.
struct VynNavRecord {
  int status = 0;          // 1 guidance, 2 none or ended, 3 recalculating
  int type = 0;            // maneuver type, Android Auto numbering
  long long angle = 0;     // roundabout exit angle (with has_angle)
  bool has_angle = false;
  long long dist_m = -1;   // metres to the maneuver; negative: not given
  std::string dist_text;   // "." as the decimal sign; may be empty
  int unit = 0;            // 0 none, 1 m, 2 km, 3 km with a decimal, 4 mi, 5 mi with a decimal, 6 ft, 7 yd
  std::string road;
  int type2 = -1;          // the following maneuver; -1 none
  std::string road2;
  std::string lanes;       // "4o,1h,3o" or empty
  // The CarPlay writer's two extra lines, "turn_deg" and "src=carplay", after "lanes".
  bool carplay = false;
  int turn_deg = 1000;     // signed turn, negative to the left; 1000 not given
};

// The record's lines after `seq`, in their fixed order, each ending in "\n".
std::string vyn_nav_record_body(const VynNavRecord& rec);
// The whole record: "seq=<seq>\n" and the body.
std::string vyn_nav_record_text(unsigned seq, const std::string& body);
// Replaces the record at `path` with `text` (vyn_nav_record_text, 0644); false when it could not
// be written (the old one stays). With a publisher the failure streak is logged as vyn_publish
// does (once, with `prefix`, and once when it is written again).
struct VynPublisher;
bool vyn_nav_record_write(const char* path, const std::string& text,
                          VynPublisher* publisher = nullptr, const char* prefix = "");

// The now-playing file's text: each line followed by "\n" (title, artist and, from Android Auto,
// album); bytes below 32 inside a line become blanks.
std::string vyn_now_playing_text(const std::vector<std::string>& lines);
// Replaces the now-playing file at `path` with `text` (0644); false when it could not be written.
// With a publisher the failure streak is logged as for the record above.
bool vyn_now_playing_write(const char* path, const std::string& text,
                           VynPublisher* publisher = nullptr, const char* prefix = "");

// Reading a record (the cluster): lines "key=value" matched by their key, in any order; a key
// given twice keeps its last value, unknown keys (`seq`) are ignored, "src=carplay" sets
// `carplay`. Trailing "\r" and "\n" leave a line; a line longer than kVynNavLineMax characters is
// dropped whole (its tail is never read as a key of its own); the last line may lack its "\n".
// Numbers are read as strtoll does (a leading number, 0 without one), limited to the field's
// range. Keys the text does not give keep VynNavRecord's defaults.
constexpr size_t kVynNavLineMax = 299;
VynNavRecord vyn_nav_record_parse(const char* text, size_t n);
// The record at `path` (a shared file: vyn_fopen_read's rules, at most 64 KiB read): false with
// errno when it cannot be opened or read.
bool vyn_nav_record_read(const char* path, VynNavRecord* rec);

// `text` with every byte below 32 made a blank.
std::string vyn_text_line(std::string text);
