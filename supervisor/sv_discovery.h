// Phone discovery on the USB bus and the audio routing of a session: which single phone is on the
// bus and of which kind, how the phone's sound reaches the car (exported to the children as
// environment variables), the frame rate of the 1280-pixel modes and the release of the car audio
// connections a session left behind. All of it runs in the working directory
// "/fs/ram3/vyn-aa-native"; file names without a directory are relative to it.
#pragma once

#include <stdint.h>
#include <stdio.h>

// ---- State kept for the supervisor's lifetime ----

// The ignore list: a device that equals an entry in all four fields is no candidate. Entries are
// added with sv_ignore_device and leave when a search no longer lists their device
// (sv_choose_phone).
struct IgnoredDevice {
  int32_t bus;
  int32_t device;
  int32_t vendor;
  int32_t product;
};
constexpr int SV_IGNORED_MAX = 8;
extern int32_t g_ignored_n;      // entries in the ignore list
extern int32_t g_phone_present;  // the last search saw at least one candidate
extern int32_t g_carplay;        // CarPlay on: iPhones are candidates
extern int32_t found_v;          // vendor and product of the last Android phone or iPhone chosen
extern int32_t found_p;
extern int32_t found_aoa;        // product of the last accessory-mode device chosen
extern int32_t audio_conn;       // car audio connection; 0 = none

// Appends to the ignore list when it has room; false when it is full.
bool sv_ignore_device(int32_t bus, int32_t device, int32_t vendor, int32_t product);

// ---- Phone search ----

enum PhoneKind {
  PHONE_NONE = 0,       // no candidate, or more than one
  PHONE_ANDROID = 1,    // an Android phone not yet in accessory mode
  PHONE_ACCESSORY = 2,  // a device in accessory mode
  PHONE_IPHONE = 3,
};

constexpr int SV_USB_MAX_DEVICES = 16;

struct UsbDevice {
  int32_t bus;
  int32_t address;
  int32_t vendor;   // 0 until its line is read
  int32_t product;  // 0 until its line is read
  int32_t device_class;
  bool class_read;
};

struct UsbListing {
  UsbDevice devices[SV_USB_MAX_DEVICES];
  int count;
};

// Reads the `usb` utility's listing (lines of up to 255 characters; the rest of a longer line is
// dropped). At most 16 devices; detail lines that belong to no accepted device record (after the
// 16th device, after a device line without a bus or with an address below 1, before the first
// device) change nothing.
void sv_usb_parse(FILE* in, UsbListing* out);

// The decision on a listing: prunes the ignore list, sets g_phone_present, found_v, found_p and
// found_aoa, and gives the bus and address of the (last) candidate. Returns a PhoneKind.
int sv_choose_phone(const UsbListing& list, int32_t* bus, int32_t* device);

// Lists the bus with the `usb` utility and decides. When the utility cannot be started the answer
// is PHONE_NONE and nothing changes.
int find_phone(int32_t* bus, int32_t* device);

// ---- Audio routing ----

// Chooses `audio_conn` from "bt-audio", "audio-route.failed", "aa-audio", "./sndlink" and the
// audio client library, and exports the choice to the children's environment; prints one or two
// lines.
void set_audio_mode();

// "60" or "30", also written with a line end into "video.fps".
const char* n1280_fps();

// Releases the car audio connections a session left built ("audio-prompt.built",
// "audio-route.built") with "./sndlink -r", its output appended to "sndlink-cleanup.log"; a
// marker whose removal failed is removed here. sndlink runs in the caller's process group, so that
// ending the caller's group ends it too.
void audio_route_cleanup();
