// The supervisor's reader of the `usb` utility's listing and the phone choice on it. The first
// byte chooses the CarPlay switch and how many ignore entries are taken from the next bytes; the
// rest is the listing. Whatever the text, the listing holds at most 16 devices with an address of
// at least 1, the ignore list only shrinks, and a chosen phone is one of the listed devices.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sv_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  g_carplay = data[0] & 1;
  size_t entries = (data[0] >> 1) % (SV_IGNORED_MAX + 1);
  size_t pos = 1;
  // A search that lists no device empties the ignore list of the run before.
  UsbListing list;
  list.count = 0;
  int32_t bus = -1, dev = -1;
  sv_choose_phone(list, &bus, &dev);
  if (g_ignored_n != 0) abort();
  for (size_t i = 0; i < entries && pos + 4 <= size; ++i, pos += 4)
    sv_ignore_device(data[pos] % 4, data[pos + 1] % 20, data[pos + 2] ? 0x18d1 : 0x05ac,
                     0x2d00 + data[pos + 3] % 4);
  const int32_t before = g_ignored_n;

  // fmemopen takes no empty buffer: an empty listing is read from a line end.
  static char empty[] = "\n";
  FILE* f = pos < size ? fmemopen(const_cast<uint8_t*>(data + pos), size - pos, "r")
                       : fmemopen(empty, 1, "r");
  if (!f) return 0;
  sv_usb_parse(f, &list);
  fclose(f);
  if (list.count < 0 || list.count > SV_USB_MAX_DEVICES) abort();
  for (int i = 0; i < list.count; ++i)
    if (list.devices[i].address < 1) abort();

  bus = dev = -1;
  int kind = sv_choose_phone(list, &bus, &dev);
  if (kind < PHONE_NONE || kind > PHONE_IPHONE) abort();
  if (g_ignored_n < 0 || g_ignored_n > before) abort();
  if (kind != PHONE_NONE) {
    bool listed = false;
    for (int i = 0; i < list.count; ++i)
      listed |= list.devices[i].bus == bus && list.devices[i].address == dev;
    if (!listed || !g_phone_present) abort();
  }
  return 0;
}
