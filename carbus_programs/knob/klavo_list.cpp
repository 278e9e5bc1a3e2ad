/*
 * Turns car-bus messages into a small list in the instrument cluster and into key and volume
 * output for the phone page. For the list, the bus handlers only add to atomic counters, and
 * `tick` on the main thread takes these, moves through open, browse and close, and sends the
 * messages. Title and artist are read from a file and converted to the cluster's character set
 * before they are sent. The car-signal half has no tick: its handlers do their work directly as
 * each message arrives. Each half keeps its state in file-level variables, so there is one
 * instance of each per process.
 */
#include "klavo_list.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "vyn_files.h"
#include "vyn_input_line.h"

using vyn::knob::ram3;


namespace {
// One key line through the bridge's FIFO writer.
void forwardKey(vyn::knob::ForwardFn forward, uint32_t code, int pressed) {
  char line[kVynInputLineMax + 1];
  const size_t n = vyn_input_line(line, 'K', code, pressed);
  if (n != 0) forward(line, n);
}
}  // namespace

namespace vynkl {

// Signed sum of roller impulses not yet used; `tick` turns two of them into one row step.
static std::atomic<int> g_raw{0};
static std::atomic<int> g_push{0};
// -1 means no source message has arrived yet, and aaIsSource then falls back to a file.
static std::atomic<int> g_srcConn{-1};

namespace {
constexpr uint8_t kListBlock = 0xCA;
constexpr uint16_t kListTarget = 0x0101;
constexpr uint16_t kListSource = 0x2023;

// Common header of the three list messages; callers differ only in the function number and the
// payload they add.
vyn::most::Msg listMsg(uint16_t fkt) {
  vyn::most::Msg m;
  m.tx = 0;
  m.varA = 1;
  m.varB = 0;
  m.target = kListTarget;
  m.source = kListSource;
  m.fblock = kListBlock;
  m.inst = 0;
  m.fkt = fkt;
  m.op = 0xC;
  m.tag = 0xFFFF;
  return m;
}

// Cuts by bytes, which equals characters only because the text is already in a one-byte character
// set.
void putText(std::vector<uint8_t>& p, const std::string& s) {
  p.insert(p.end(), s.begin(), s.begin() + static_cast<long>(std::min(s.size(), kTextMax)));
}

// High byte first: row 2 becomes 00 02.
void put16(std::vector<uint8_t>& p, int v) {
  p.push_back(static_cast<uint8_t>(v >> 8));
  p.push_back(static_cast<uint8_t>(v));
}

void appendLatin9(std::string& out, uint32_t cp) {
  static const struct {
    uint32_t cp;
    const char* text;
  } special[] = {
      {0x0152, "\xBC"}, {0x0153, "\xBD"}, {0x0160, "\xA6"}, {0x0161, "\xA8"}, {0x0178, "\xBE"},
      {0x017D, "\xB4"}, {0x017E, "\xB8"}, {0x20AC, "\xA4"}, {0x0106, "C"},    {0x010C, "C"},
      {0x0107, "c"},    {0x010D, "c"},    {0x0110, "D"},    {0x0111, "d"},    {0x2013, "-"},
      {0x2014, "-"},    {0x2018, "'"},    {0x2019, "'"},    {0x201C, "\""},   {0x201D, "\""},
  };
  if (cp < 32) {
    out += ' ';
    return;
  }
  // The values left out (164, 166, 168, 180, 184, 188 to 190) are the eight places where
  // ISO-8859-15 differs from Unicode's first 256 code points. Passing them through would show
  // another character, so they end as "?".
  bool itself = (cp <= 163) || cp == 165 || cp == 167 || (cp >= 169 && cp <= 179) ||
                (cp >= 181 && cp <= 183) || (cp >= 185 && cp <= 187) || (cp >= 191 && cp <= 255);
  if (itself) {
    out += static_cast<char>(cp);
    return;
  }
  for (const auto& s : special) {
    if (s.cp == cp) {
      out += s.text;
      return;
    }
  }
  out += '?';
}
}  // namespace

std::string toLatin9(const std::string& in) {
  std::string out;
  size_t i = 0;
  const size_t n = in.size();
  // Each code point adds exactly one byte to `out`, so this limit counts characters, not input
  // bytes.
  while (i < n && out.size() < kTextMax) {
    uint8_t b = static_cast<uint8_t>(in[i]);
    size_t len;
    uint32_t cp;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      // A byte that cannot begin a sequence is skipped without leaving a "?".
      ++i;
      continue;
    }
    // A sequence cut off by the end of the input is dropped; the 255-byte cut in readNowPlaying
    // can cause one.
    if (i + len > n) break;
    // Each following byte adds six bits. For the euro sign E2 82 AC: 0x2, then 0x82, then 0x20AC,
    // which the table turns into A4.
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(in[i + k]) & 0x3F);
    i += len;
    appendLatin9(out, cp);
  }
  return out;
}

void KlavoList::setup(vyn::most::Client& client) {
  const char* e = getenv("VYN_KLAVO_LIST");
  if (e && strcmp(e, "0") == 0) {
    printf("[KlavoList] off (VYN_KLAVO_LIST=0)\n");
    return;
  }
  // The chain stops at the first registration that fails. The list then stays disabled and `tick`
  // returns at once, even if some routes were already added.
  bool ok = client.addDevCtrl(0x1502) && client.addRoute(0x15, -1, 0xC30, 0xC, onWheel, this) &&
            client.addRoute(0x15, -1, 0xC31, 0xC, onWheel, this) &&
            client.addRoute(0x03, -1, 0xC03, 0xC, onSource, this);
  enabled = ok;
  printf("[KlavoList] %s\n", ok ? "steering-wheel list ready (opens with the roller while AA is the source)"
                                : "no room on the MOST client: off");
}

// `value` is 3 while the list is shown and 4 when it closes.
void KlavoList::info(vyn::knob::BusPort& bus, uint8_t value) {
  vyn::most::Msg m = listMsg(0xC01);
  m.payload = {0x01, 0x00, 0x01, 0x00, 0x04, 0x01};
  putText(m.payload, "Android Auto");
  m.payload.insert(m.payload.end(), {0x00, 0x01, 0x00, value, 0x00, 0x00});
  bus.send(m);
}

// Sends header, rows and selection in that order. It relies on `row` being 1 to 4 and on the texts
// from the last successful readNowPlaying.
void KlavoList::sendAll(vyn::knob::BusPort& bus) {
  info(bus, 3);
  vyn::most::Msg rows = listMsg(0xC02);
  rows.payload = {0x00, 0x00, 0x00};
  // Only the selected row and the one after it are sent: row 2 carries title and artist, row 4
  // only itself.
  for (int r = row; r <= row + 1 && r <= 4; ++r) {
    put16(rows.payload, r);
    rows.payload.insert(rows.payload.end(), {0x01, 0x01, 0x01, 0x00, 0x01});
    std::string text = r == 1 ? "<< Previous" : r == 2 ? title : r == 3 ? (artist.empty() ? " " : artist)
                                                                        : "Next >>";
    putText(rows.payload, text);
    rows.payload.insert(rows.payload.end(), {0x00, 0x00});
  }
  rows.payload.insert(rows.payload.end(), {0xFF, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0xFF});
  bus.send(rows);
  vyn::most::Msg sel = listMsg(0xC03);
  sel.payload = {0x01};
  put16(sel.payload, row);
  sel.payload.insert(sel.payload.end(), {0x00, 0x02});
  put16(sel.payload, row);
  bus.send(sel);
  ++updates;
}

// Does nothing on a closed list, so the closing header is sent once per opening.
void KlavoList::close(vyn::knob::BusPort& bus) {
  if (!open) return;
  open = false;
  info(bus, 4);
  printf("[KlavoList] closed (%u updates)\n", updates);
  updates = 0;
}

bool KlavoList::aaIsSource() {
  // The switch file wins over everything and is read on each call, so creating it closes an open
  // list at its next check.
  if (vyn_switch_present(ram3("vyn-aa-native/klavo-list.off").c_str())) return false;
  int src = g_srcConn.load();
  // Once a source message has been seen, it alone decides; the file below counts only before that.
  if (src >= 0) return src == 0xF6 || src == 0xF9;
  return vyn_switch_present(ram3("vyn-aa-native/audio-route.built").c_str());
}

// On false, `title` and `artist` keep their old values, so an open list goes on showing the last
// text.
bool KlavoList::readNowPlaying() {
  char buf[1024];
  ssize_t n = vyn_read_small_file(ram3("vyn-aa-nowplaying").c_str(), buf, sizeof buf);
  if (n < 0) return false;
  std::string lines[2];
  const char* p = buf;
  for (int i = 0; i < 2 && *p; ++i) {
    const char* end = strchr(p, '\n');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    // Limits the copy before conversion; toLatin9 then cuts it to what the cluster takes.
    std::string line(p, std::min<size_t>(len, 255));
    // Also removes the carriage return of a CR LF line end.
    size_t cut = line.find_first_of("\r\n");
    if (cut != std::string::npos) line.resize(cut);
    lines[i] = line;
    p = end ? end + 1 : p + len;
  }
  if (lines[0].empty() && lines[1].empty()) return false;
  if (lines[0].empty()) lines[0] = "Android Auto";
  title = toLatin9(lines[0]);
  artist = toLatin9(lines[1]);
  return true;
}

void KlavoList::tick(vyn::knob::BusPort& bus, vyn::knob::ForwardFn forward, int64_t now) {
  if (!enabled) return;
  // Exchange takes the count and clears it in one step, so an impulse arriving from the other
  // thread is not lost.
  int raw = g_raw.exchange(0);
  int steps = raw / 2;
  // The odd impulse goes back by adding, not storing, because the handler may have counted more
  // meanwhile. Division truncates towards zero, so 3 gives one step and leaves 1, and -3 gives -1
  // and leaves -1.
  if (raw % 2) g_raw.fetch_add(raw % 2);
  // Taken even while the list is closed, so an earlier push cannot act on a list opened later.
  int pushes = g_push.exchange(0);
  if (!bus.up()) {
    // With the link down no closing message can be sent, so the state is simply dropped instead of
    // calling `close`.
    open = false;
    updates = 0;
    return;
  }
  if (!open) {
    if (steps != 0 && aaIsSource() && readNowPlaying()) {
      open = true;
      // The turn that opens the list does not move in it: however many steps came, it starts on
      // the title.
      row = 2;
      lastActivityMs = now;
      lastCheckMs = now;
      printf("[KlavoList] open: '%s' - '%s'\n", title.c_str(), artist.c_str());
      sendAll(bus);
      lastSendMs = now;
    }
    return;
  }
  if (steps != 0) {
    // Turning past either end stays on the end row but still counts as activity.
    row = std::max(1, std::min(4, row + steps));
    lastActivityMs = now;
    sendAll(bus);
    lastSendMs = now;
  }
  // Several pushes within one turn act as one.
  if (pushes > 0) {
    lastActivityMs = now;
    if (row == 1 || row == 4) {
      bool prev = row == 1;
      printf("[KlavoList] push: %s\n", prev ? "previous track (88)" : "next track (87)");
      if (forward) {
        forwardKey(forward, prev ? 88 : 87, 1);
        forwardKey(forward, prev ? 88 : 87, 0);
      }
    } else {
      printf("[KlavoList] push on the song: close\n");
      close(bus);
      return;
    }
  }
  if (now - lastCheckMs >= kCheckMs) {
    lastCheckMs = now;
    if (!aaIsSource()) {
      printf("[KlavoList] AA is not the source any more: close\n");
      close(bus);
      return;
    }
    // readNowPlaying overwrites both members, so the old texts are copied first for the
    // comparison.
    std::string oldTitle = title, oldArtist = artist;
    if (readNowPlaying() && (title != oldTitle || artist != oldArtist)) {
      sendAll(bus);
      lastSendMs = now;
    }
  }
  // Only the roller and pushes move lastActivityMs; a new track redraws the list but does not keep
  // it open longer.
  if (now - lastActivityMs >= kIdleMs) {
    close(bus);
    return;
  }
  // Comes after the idle check, so a list that is due to close is not drawn once more. Any earlier
  // redraw in this turn has already put this one off.
  if (now - lastSendMs >= kResendMs) {
    sendAll(bus);
    lastSendMs = now;
  }
}

void onWheel(const vyn::most::View& v, void*) {
  if (v.len == 0 || !v.data) return;
  if (v.fkt == 0xC30) {
    if (v.data[0] == 0x7E) g_raw.fetch_add(1);
    if (v.data[0] == 0x80) g_raw.fetch_sub(1);
  } else if (v.fkt == 0xC31 && v.data[0] == 1) {
    g_push.fetch_add(1);
  }
}

// Runs for each source message, but rewrites the file only when the connection changes. The new
// value is stored even if writing failed, so a failed write is not tried again until the next
// change.
void onSource(const vyn::most::View& v, void*) {
  if (v.len < 4 || !v.data) return;
  int conn = v.data[3];
  if (conn != g_srcConn.load()) {
    printf("[KlavoList] entertainment source connection 0x%02X\n", conn);
    std::string path = ram3("vyn-aa-source");
    char line[8];
    int n = snprintf(line, sizeof line, "%02x\n", conn);
    if (!vyn_rewrite_file(path.c_str(), line, static_cast<size_t>(n)))
      printf("[KlavoList] source file %s cannot be written (%s)\n", path.c_str(),
             vyn_shared_file_error(errno));
  }
  g_srcConn.store(conn);
}

void reset() {
  g_raw = 0;
  g_push = 0;
  g_srcConn = -1;
}

}  // namespace vynkl

namespace vyncs {

static vyn::knob::ForwardFn g_forward = nullptr;
static bool g_phoneDown = false;
static bool g_muted = false;
static unsigned long g_volumeCount = 0;
static int g_lastLevel = -1;
// Far enough in the past that the first volume message is not taken for the result of a mute key.
static int64_t g_muteKeyMs = -100000;
static bool g_showAll = false;
static unsigned g_notShown = 0;

namespace {
constexpr int64_t kMuteWindowMs = 1000;
constexpr unsigned kVolumeLogLines = 20;
}  // namespace

void setup(vyn::most::Client& client, vyn::knob::ForwardFn forward) {
  const char* e = getenv("VYN_CAR_SIGNALS");
  if (e && strcmp(e, "0") == 0) {
    printf("[Knob] phone button / volume: off (VYN_CAR_SIGNALS=0)\n");
    return;
  }
  // Set before the routes are added, because the phone handler may run on the connection thread as
  // soon as its route exists.
  g_forward = forward;
  const char* all = getenv("VYN_VOLUME_ALL");
  g_showAll = all && strcmp(all, "1") == 0;
  bool phone = client.addRoute(0x15, -1, 0x400, 0xC, onPhoneButton, nullptr);
  bool volume = client.addRoute(0x20, -1, 0xC08, 0xC, onVolume, nullptr) &&
                client.addRoute(0x15, -1, 0xC04, 0xC, onMuteKey, nullptr);
  printf("[Knob] phone button -> key 79: %s; volume -> %s: %s\n", phone ? "on" : "no room",
         "/fs/ram3/vyn-aa-volume", volume ? "on" : "no room");
}

void onPhoneButton(const vyn::most::View& v, void*) {
  if (v.fkt != 0x400 || v.len == 0 || !v.data) return;
  if (v.data[0] > 1) return;
  bool pressed = v.data[0] == 1;
  // Repeated reports of the same state are dropped, so the reader gets one press and one release
  // per push.
  if (pressed == g_phoneDown) return;
  g_phoneDown = pressed;
  printf("[Knob] phone button %s -> key 79\n", pressed ? "pressed" : "released");
  if (g_forward) forwardKey(g_forward, 79, pressed ? 1 : 0);
}

void onMuteKey(const vyn::most::View& v, void*) {
  if (v.len > 0 && v.data && v.data[0] == 1) g_muteKeyMs = v.rxMs;
}

// Works out the mute state, then decides whether the change came from the user. Small steps, the
// mute key and the return from mute are shown; larger jumps are taken for announcements.
void onVolume(const vyn::most::View& v, void*) {
  if (v.len < 5 || !v.data) return;
  unsigned type = v.data[0];
  int level = (v.data[1] << 8) | v.data[2];
  unsigned max = (v.data[3] << 8) | v.data[4];
  bool muteKey = static_cast<int64_t>(v.rxMs) - g_muteKeyMs < kMuteWindowMs;
  // Read before the update below, since leaving mute is recognised by the old state together with
  // a level above zero.
  bool wasMuted = g_muted;
  // A level of zero counts as muted only shortly after the mute key; without it the old state
  // stays. Any other level clears it.
  if (level != 0 || muteKey) g_muted = level == 0;
  int jump = g_lastLevel < 0 ? 0 : level - g_lastLevel;
  // Updated for hidden changes too, so both sides of an announcement are jumps: 10 to 18 is +8 and
  // back to 10 is -8, and neither is shown.
  g_lastLevel = level;
  bool shown = g_showAll || muteKey || (wasMuted && level != 0) || (jump >= -3 && jump <= 3);
  if (shown) {
    ++g_volumeCount;
    char line[64];
    int n = snprintf(line, sizeof line, "%lu %u %u %d %u\n", g_volumeCount,
                     static_cast<unsigned>(level), max, g_muted ? 1 : 0, type);
    std::string path = ram3("vyn-aa-volume");
    if (!vyn_atomic_replace(path.c_str(), line, static_cast<size_t>(n)))
      printf("[Knob] volume file %s cannot be written (%s)\n", path.c_str(),
             vyn_shared_file_error(errno));
    if (g_volumeCount <= kVolumeLogLines)
      printf("[Knob] volume %u of %u%s (type %u)\n", static_cast<unsigned>(level), max,
             g_muted ? ", muted" : "", type);
  } else {
    if (++g_notShown <= kVolumeLogLines)
      printf("[Knob] volume %u of %u (type %u): jump of %d, not shown (announcement)\n",
             static_cast<unsigned>(level), max, type, jump);
  }
}

void reset() {
  g_forward = nullptr;
  g_phoneDown = false;
  g_muted = false;
  g_volumeCount = 0;
  g_lastLevel = -1;
  g_muteKeyMs = -100000;
  g_showAll = false;
  g_notShown = 0;
}

}  // namespace vyncs
