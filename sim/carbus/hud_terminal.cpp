/*
 * Plays the cluster behind function block 0x82: it logs calls, keeps what they put on each
 * instance and answers to the head unit's address. Lines and shapes live in drawing_, while
 * visibility, text, bitmap and bar live in insts_; snapshot() merges both into one picture. A
 * visibility change rewrites state.txt and last.png, so new content shows there only at the next
 * such change or on a snapshot command. Replies to calls go through answer(), which applies the
 * scripted drops and delays. Script lines reach the device through command(), which looks it up by
 * its bus address.
 */
#include "hud_terminal.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>

#include "cluster_font.h"
#include "png_writer.h"
#include "rle32_decode.h"

namespace vyn::sim {

namespace {

constexpr uint16_t kAddress = 0x0101;
constexpr uint8_t kBlock = 0x82;
constexpr uint8_t kResultAck = 0xD, kStatus = 0xC, kErrorAck = 9;
constexpr int kCanvasW = 480, kCanvasH = 240;
constexpr int kTextScale = 2;  // texts in the built-in 5x7 font, each pixel 2x2

struct Place {
  int x, y, w, h;
};
// Where a visible instance shows in last.png (both layouts).
const std::map<int, Place>& places() {
  // Instances that take turns share a rectangle, such as 0x18 and 0x19. An instance without an
  // entry, such as 0x17, is tracked in the state but never drawn.
  static const std::map<int, Place> p = {
      // J40
      {0x18, {0, 0, 305, 44}}, {0x19, {0, 0, 305, 44}},  {0x1F, {0, 44, 200, 150}},
      {0x20, {0, 44, 200, 150}}, {0x23, {0, 194, 200, 46}}, {0x35, {460, 44, 16, 190}},
      // small
      {0x04, {0, 44, 200, 150}}, {0x05, {0, 44, 200, 150}}, {0x13, {460, 44, 16, 190}},
      // texts: street, distance, unit (J40, then small)
      {0x1A, {210, 60, 240, 14}}, {0x1B, {210, 100, 60, 14}}, {0x1C, {276, 100, 60, 14}},
      {0x10, {210, 60, 240, 14}}, {0x0D, {210, 100, 60, 14}}, {0x0E, {276, 100, 60, 14}},
  };
  return p;
}

// The instances each layout offers, with their image sizes (what 0xC04 answers).
struct Size {
  int w, h;
};
const std::map<int, Size>& j40Sizes() {
  static const std::map<int, Size> s = {
      {0x17, {480, 240}}, {0x18, {305, 44}},  {0x19, {305, 44}},  {0x1A, {220, 30}},
      {0x1B, {80, 30}},   {0x1C, {50, 30}},   {0x1D, {145, 44}},  {0x1E, {145, 44}},
      {0x1F, {200, 150}}, {0x20, {200, 150}}, {0x21, {221, 158}}, {0x22, {221, 158}},
      {0x23, {283, 40}},  {0x24, {283, 40}},  {0x35, {16, 190}},
  };
  return s;
}
const std::map<int, Size>& smallSizes() {
  static const std::map<int, Size> s = {
      {0x01, {240, 200}}, {0x02, {200, 24}}, {0x03, {200, 24}},  {0x04, {200, 150}},
      {0x05, {200, 150}}, {0x06, {200, 24}}, {0x07, {200, 24}},  {0x0C, {200, 24}},
      {0x0D, {80, 30}},   {0x0E, {50, 30}},  {0x0F, {200, 24}},  {0x10, {200, 30}},
      {0x11, {200, 24}},  {0x12, {200, 24}}, {0x13, {16, 190}},  {0x14, {200, 24}},
      {0x15, {200, 150}}, {0x16, {200, 150}},
  };
  return s;
}

// The limit counts bytes, not digits: 64 gives at most 128 characters. Empty input gives an empty
// string, so answer() adds the "-" itself.
std::string hexOf(const std::vector<uint8_t>& b, size_t max = SIZE_MAX) {
  std::string s;
  char x[4];
  for (size_t i = 0; i < b.size() && i < max; ++i) {
    snprintf(x, sizeof x, "%02x", b[i]);
    s += x;
  }
  return s;
}

// Three bytes are enough because decodeText() passes 16-bit values at most: 0x20AC becomes E2 82
// AC.
void putUtf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | cp >> 12);
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A MOST string (after the instance) as UTF-8; *chars: its length in characters.
bool decodeText(const std::vector<uint8_t>& p, std::string* out, int* chars) {
  out->clear();
  *chars = 0;
  // Bytes 0 and 1 are the instance and byte 2 selects the coding. A false result leaves what was
  // decoded so far in *out and *chars.
  if (p.size() < 3) return false;
  // Two bytes per character, high byte first, ended by a zero pair.
  if (p[2] == 0x00) {
    for (size_t i = 3; i + 1 < p.size(); i += 2) {
      const uint32_t cp = static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
      if (cp == 0) return true;
      putUtf8(*out, cp);
      ++*chars;
    }
    return false;  // no end mark
  }
  if (p[2] == 0x01) {
    for (size_t i = 3; i < p.size(); ++i) {
      if (p[i] == 0) return true;
      // 0xA4 becomes the euro sign; any other byte is taken as the code point of the same number.
      putUtf8(*out, p[i] == 0xA4 ? 0x20AC : p[i]);
      ++*chars;
    }
  }
  return false;
}

}  // namespace

HudTerminal::HudTerminal(const std::string& simDir, Layout layout)
    : Device(kAddress, {{kBlock, 0}}), dir_(simDir + "/cluster"), layout_(layout) {
  // Makes one level only, so simDir must already exist; an existing cluster directory is left as
  // it is.
  mkdir(dir_.c_str(), 0755);
  // Characters each text instance can show. It also decides which instances take text at all:
  // 0x210 for an instance missing here is refused.
  if (layout == Layout::kSmall)
    capacity_ = {{0x10, 12}, {0x0D, 8}, {0x0E, 4}};
  else
    capacity_ = {{0x1A, 30}, {0x1B, 8}, {0x1C, 4}};
}

HudTerminal* HudTerminal::find(CarBus& bus) {
  // Null both when the address is free and when another kind of device sits there.
  return dynamic_cast<HudTerminal*>(bus.deviceAt(kAddress));
}

bool HudTerminal::command(CarBus& bus, const std::string& rest, std::string* err) {
  std::istringstream in(rest);
  std::string what;
  auto fail = [err](const std::string& why) {
    if (err) *err = why;
    return false;
  };
  if (!(in >> what)) return fail("hud j40|small|silent|capacity|late|drop|foreign");
  // These words create the cluster, so they are handled before the lookup below that requires one.
  // A second cluster is refused because find() can return only one device at the address.
  if (what == "j40" || what == "small" || what == "silent") {
    if (find(bus)) return fail("hud: the cluster is already on the bus");
    const Layout l = what == "j40" ? Layout::kJ40 : what == "small" ? Layout::kSmall : Layout::kSilent;
    bus.addDevice(std::make_unique<HudTerminal>(bus.dir(), l));
    return true;
  }
  HudTerminal* h = find(bus);
  if (!h) return fail("hud: no cluster on the bus");
  std::string a, b;
  // A missing argument makes the extraction fail, and the line then falls through to the usage
  // text. The instance is hexadecimal and the count decimal: "capacity 1a 30" gives 0x1A thirty
  // characters.
  if (what == "capacity" && in >> a >> b) {
    h->setCapacity(static_cast<int>(strtol(a.c_str(), nullptr, 16)), atoi(b.c_str()));
  } else if (what == "late" && in >> a) {
    h->setLateMs(static_cast<uint32_t>(atol(a.c_str())));
  } else if (what == "drop" && in >> a) {
    h->dropNext(atoi(a.c_str()));
  } else if (what == "rate" && in >> a) {
    h->setRate(static_cast<uint32_t>(atol(a.c_str())));
  } else if (what == "refuse" && in >> a) {
    h->refuse(static_cast<uint16_t>(strtol(a.c_str(), nullptr, 16)));
  } else if (what == "snapshot" && in >> a) {
    h->snapshot(a[0] == '/' ? a : h->dir_ + "/" + a);
  } else if (what == "foreign" && in >> a) {
    uint16_t fkt = 0xC06;
    if (in >> b) fkt = static_cast<uint16_t>(strtol(b.c_str(), nullptr, 16));
    h->foreign(bus, atoi(a.c_str()), fkt);
  } else {
    return fail("hud capacity <inst> <n> | late <ms> | drop <n> | foreign <n> [fkt] | "
                "rate <bytes/s> | refuse <fkt> | snapshot <file>");
  }
  return true;
}

// Sends acknowledgements that belong to no call, all for instance 0x17 and with tag 0. They go
// straight to the bus, so the drop count and the lateness don't touch them.
void HudTerminal::foreign(CarBus& bus, int n, uint16_t fkt) {
  for (int i = 0; i < n; ++i) {
    MostMsg a;
    a.target = bus.headUnitAddress();
    a.source = kAddress;
    a.fblock = kBlock;
    a.fkt = fkt;
    a.op = kResultAck;
    a.payload = {0x00, 0x17};
    bus.deliver(a);
  }
}

bool HudTerminal::sizeOf(int instance, int* w, int* h) const {
  // The silent layout shares the J40 table; it differs only in the 0xC04 case of handle().
  const auto& table = layout_ == Layout::kSmall ? smallSizes() : j40Sizes();
  auto it = table.find(instance);
  if (it == table.end()) return false;
  *w = it->second.w;
  *h = it->second.h;
  return true;
}

void HudTerminal::answer(CarBus& bus, const MostMsg& call, uint8_t op, std::vector<uint8_t> payload,
                         uint32_t delayMs) {
  // Only the answer is lost: what the call changed stays changed. Error answers use up the count
  // too.
  if (drop_ > 0) {
    --drop_;
    return;
  }
  MostMsg a;
  // To the head unit's address, which every client of the head unit gets (the bus's rule).
  a.target = bus.headUnitAddress();
  a.source = kAddress;
  a.fblock = kBlock;
  a.inst = call.inst;
  a.fkt = call.fkt;
  a.op = op;
  a.tag = call.tag;
  a.payload = std::move(payload);
  // Both delays add up: 200 ms of lateness and 1000 ms of transfer time send the answer after 1200
  // ms.
  const uint32_t after = lateMs_ + delayMs;
  if (after == 0) {
    bus.deliver(a);
    return;
  }
  char line[96];
  snprintf(line, sizeof line, "message %04x %04x %02x.%02x %x %x tag=%u ", a.target, a.source,
           a.fblock, a.inst, a.fkt, a.op, a.tag);
  bus.after(after, std::string(line) + (a.payload.empty() ? "-" : hexOf(a.payload)));
}

// Feeds a call straight into handle(), as if it had come from address 0x0180. The answer still
// goes to the head unit's address on the bus, not back to the caller.
void HudTerminal::handleCall(CarBus& bus, uint16_t fkt, const std::vector<uint8_t>& payload,
                             uint32_t tx) {
  MostMsg m;
  m.source = 0x0180;
  m.target = kAddress;
  m.fblock = kBlock;
  m.fkt = fkt;
  m.op = 6;
  m.tx = tx;
  m.payload = payload;
  handle(bus, m);
}

void HudTerminal::handle(CarBus& bus, const MostMsg& msg) {
  if (msg.fblock != kBlock) return;
  const std::vector<uint8_t>& p = msg.payload;
  // Logged before any check, so short and refused calls appear as well. The length is the full
  // one, though only the first 64 bytes are printed.
  if (FILE* f = fopen((dir_ + "/calls.txt").c_str(), "ae")) {
    fprintf(f, "fkt %03x op %x tx %u len %zu: %s\n", msg.fkt, msg.op, msg.tx, p.size(),
            hexOf(p, 64).c_str());
    fclose(f);
  }
  // Without two bytes there is no instance to echo, so the error goes out empty.
  if (p.size() < 2) {
    answer(bus, msg, kErrorAck, {});
    return;
  }
  const int in = p[0] << 8 | p[1];
  const std::vector<uint8_t> echo(p.begin(), p.begin() + 2);
  // Tested before drawing_ and insts_ are touched, so a refused call leaves no trace in the state.
  if (refused_.count(msg.fkt)) {
    answer(bus, msg, kErrorAck, echo);
    return;
  }
  bool changed = false;
  // Must come before the switch, since several of its cases answer and return on their own.
  drawing_.apply(msg.fkt, p);
  switch (msg.fkt) {
    case 0x204:
      if (p.size() >= 3) {
        insts_[in].visible = p[2] != 0;
        changed = true;
      }
      break;
    case 0x20E:
      if (p.size() >= 4) {
        // Hiding comes first, so a call that names the same instance twice leaves it visible.
        insts_[in].visible = false;
        insts_[p[2] << 8 | p[3]].visible = true;
        changed = true;
      }
      break;
    // Empties the instance but keeps its visibility, so the files aren't rewritten here.
    case 0x220: {
      Inst& i = insts_[in];
      i.text.clear();
      i.hasText = false;
      i.bitmap.clear();
      i.bar = -1;
      break;
    }
    case 0x210: {
      auto cap = capacity_.find(in);
      if (cap == capacity_.end()) {
        answer(bus, msg, kErrorAck, echo);
        return;
      }
      int chars = 0;
      std::string t;
      decodeText(p, &t, &chars);
      insts_[in].text = t;
      insts_[in].hasText = true;
      std::vector<uint8_t> a = echo;
      // Tells the caller how many characters don't fit: 10 characters with room for 8 give 2, and
      // a text that fits gives 0. The whole text is stored either way.
      a.push_back(static_cast<uint8_t>(std::max(0, chars - cap->second)));
      answer(bus, msg, kResultAck, a);
      return;
    }
    case 0xC05: {
      // The header: u16 instance, u16 0, u16 0, 1, 1, 0, bitmap number.
      std::vector<uint32_t> px;
      std::string why;
      const bool header = p.size() >= 10 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0 &&
                          p[6] == 1 && p[7] == 1 && p[8] == 0;
      // The old bitmap stays in place when the header or the pixel data is rejected.
      if (!header || !rle32Decode(p.data() + 10, p.size() - 10, &px, &why)) {
        answer(bus, msg, kErrorAck, echo);
        return;
      }
      insts_[in].bitmap = px;
      // For tx 1 a copy of the call, with only the instance as payload, goes out ahead of the
      // acknowledgement. It bypasses answer(), so it is neither dropped nor delayed.
      if (msg.tx == 1) {
        MostMsg st = msg;
        st.target = bus.headUnitAddress();
        st.source = kAddress;
        st.varA = 2;
        st.varB = 4;
        st.payload = echo;
        bus.deliver(st);
      }
      // Simulates the transfer time: 30000 bytes at 20000 bytes/s take 1500 ms. Rate 0 means no
      // delay, and the 64-bit product can't overflow for large images.
      const uint32_t ms =
          rate_ == 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(p.size()) * 1000 / rate_);
      answer(bus, msg, kResultAck, echo, ms);
      return;
    }
    case 0x227:
      if (p.size() >= 6) insts_[in].bar = p[4] << 8 | p[5];
      break;
    case 0xC04: {
      // Leaves just this one size request unanswered; other instances get their size as usual.
      if (layout_ == Layout::kSilent && in == 0x17) return;
      int w = 0, h = 0;
      if (!sizeOf(in, &w, &h)) {
        answer(bus, msg, kErrorAck, echo);
        return;
      }
      std::vector<uint8_t> a = echo;
      // Width, then height, high byte first: 305 x 44 gives 01 31 00 2c.
      a.insert(a.end(), {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w),
                         static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)});
      answer(bus, msg, kStatus, a);
      return;
    }
    default:
      break;
  }
  answer(bus, msg, kResultAck, echo);
  if (changed) writeState();
}

// Lists the instances in insts_, each followed by its drawing items; one known only to drawing_
// doesn't appear. The bitmap figure is a pixel count.
std::string HudTerminal::stateText() const {
  std::string s;
  char line[160];
  for (const auto& [n, i] : insts_) {
    snprintf(line, sizeof line, "%02x visible=%d bitmap=%zu bar=%d text=", n, i.visible ? 1 : 0,
             i.bitmap.size(), i.bar);
    s += line;
    s += i.hasText ? "'" + i.text + "'\n" : "-\n";
    auto d = drawing_.instances.find(static_cast<uint16_t>(n));
    if (d == drawing_.instances.end()) continue;
    for (const ClusterItem& it : d->second.items) {
      snprintf(line, sizeof line, "  item style=%d points=%zu colour=%u width=%u\n", it.style,
               it.points.size(), it.colour, it.width);
      s += line;
    }
  }
  return s;
}

void HudTerminal::writeState() {
  const std::string st = stateText();
  // Written aside and renamed, so a reader finds either the old or the new state, never half of
  // one. The picture follows, so state.txt can briefly be newer than last.png.
  const std::string tmp = dir_ + "/state.txt.tmp";
  if (FILE* f = fopen(tmp.c_str(), "we")) {
    fwrite(st.data(), 1, st.size(), f);
    fclose(f);
    rename(tmp.c_str(), (dir_ + "/state.txt").c_str());
  }
  snapshot(dir_ + "/last.png");
}

void HudTerminal::snapshot(const std::string& path) {
  std::vector<uint32_t> canvas(static_cast<size_t>(kCanvasW) * kCanvasH, 0xFF000000);
  // Clips to the place and the canvas. Pixels with alpha 0 are skipped and all others replace what
  // is there, without blending.
  auto blit = [&](const Place& at, const std::vector<uint32_t>& px, int w, int h) {
    for (int y = 0; y < h && y < at.h; ++y)
      for (int x = 0; x < w && x < at.w; ++x) {
        const uint32_t c = px[static_cast<size_t>(y) * w + x];
        const int cx = at.x + x, cy = at.y + y;
        if ((c >> 24) != 0 && cx < kCanvasW && cy < kCanvasH)
          canvas[static_cast<size_t>(cy) * kCanvasW + cx] = c;
      }
  };
  for (const auto& [n, i] : insts_) {
    auto pl = places().find(n);
    if (!i.visible || pl == places().end()) continue;
    const Place& at = pl->second;
    const auto& items = drawing_.items(static_cast<uint16_t>(n));
    // Within an instance the order is drawing, bitmap, bar, text, and later layers cover earlier
    // ones.
    if (!items.empty()) {
      const Raster r = rasterise(items, at.w, at.h, 0);
      blit(at, r.px, r.width, r.height);
    }
    // The width isn't stored, so only pixel counts that divide by 305 are drawn: 13420 pixels give
    // 44 rows.
    if (!i.bitmap.empty() && i.bitmap.size() % 305 == 0)
      blit(at, i.bitmap, 305, static_cast<int>(i.bitmap.size() / 305));
    if (i.bar >= 0) {
      // The bar fills from the bottom, with 255 as full: value 128 in a place 190 high fills 95
      // rows. Larger values are capped.
      const int filled = at.h * std::min(i.bar, 255) / 255;
      std::vector<uint32_t> bar(static_cast<size_t>(at.w) * at.h, 0xFF404040);
      for (int y = at.h - filled; y < at.h; ++y)
        for (int x = 0; x < at.w; ++x) bar[static_cast<size_t>(y) * at.w + x] = 0xFFFFFFFF;
      blit(at, bar, at.w, at.h);
    }
    if (i.hasText)
      drawText(canvas, kCanvasW, kCanvasH, at.x, at.y, i.text, kTextScale, 0xFFFFFFFF,
               {at.x, at.y, at.w, at.h});
  }
  writePng(path, kCanvasW, kCanvasH, canvas);
}

void registerHudTerminal() { addCommandWord("hud", &HudTerminal::command); }

}  // namespace vyn::sim
