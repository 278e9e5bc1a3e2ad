/*
 * Holds the command line and the modes that run instead of the navigation loop: timed bitmap
 * uploads, frame and arrow tests, the header probe and the listener, plus the demonstration states
 * the loop can show. parseOptions() fills Options, mode() reduces the switches to one mode, and
 * runMode() runs it with its default duration. The upload modes go through benchSend(), which
 * sends one bitmap and waits for the answer that arrives in the g_bench globals. The drawing modes
 * hide their area again at the end, and those that move g_inst set it back to kDraw. Waits poll
 * g_stop, so a stop request cuts them short.
 */
#include "cluster_modes.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cluster_draw.h"
#include "cluster_picture.h"
#include "vyn_maneuver.h"

namespace vyn::cluster {

namespace {

// A pause that a stop request ends early, in steps of 100 ms.
void pause(long ms) {
  // The last step is only the remainder: 250 ms are waited as 100, 100 and 50.
  for (long waited = 0; waited < ms && !g_stop.load(); waited += 100)
    sleepMs(static_cast<int>(ms - waited < 100 ? ms - waited : 100));
}

double perSecond(long count, long long ms) {
  // Three frames in 1500 ms give 2.0. A span of zero gives 0 instead of a division by zero.
  return ms > 0 ? static_cast<double>(count) * 1000.0 / static_cast<double>(ms) : 0.0;
}

Bytes sizeQuery(unsigned instance) { return imageSizePayload(instance); }

}  // namespace

// ---------------------------------------------------------------- command line

Mode Options::mode() const {
  // When several switches are given the first in this order wins. A --bmp with a negative variant
  // counts as no mode, and main then enters the navigation loop.
  if (listen) return Mode::kListen;
  if (sizes) return Mode::kSizes;
  if (arrowtest) return Mode::kArrowTest;
  if (bench) return Mode::kBench;
  if (bench2) return Mode::kBench2;
  if (mapdemo) return Mode::kMapDemo;
  if (frames) return Mode::kFrames;
  if (bmp && bmpVariant >= 0) return Mode::kBmp;
  return Mode::kNone;
}

const char* Options::clientName() const {
  if (listen || sizes) return "VYNPROJ_CLLISTEN";
  if (arrowtest) return "VYNPROJ_CLTEST";
  return "VYNPROJ_CLUSTER";
}

// An option that lacks its values matches none of the branches and ends in the last one, so a
// trailing --seconds is refused like an unknown word. Instances are read as hexadecimal: "21"
// means 0x21.
bool parseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "--seconds") == 0 && i + 1 < argc) {
      o->seconds = atol(argv[++i]);
      // Remembered separately, so that an explicit 0 is not replaced by a mode's default duration.
      o->secondsGiven = true;
    } else if (strcmp(a, "--mapinst") == 0 && i + 1 < argc) {
      o->mapInst = static_cast<unsigned>(strtoul(argv[++i], nullptr, 16));
    } else if (strcmp(a, "--bmp") == 0 && i + 3 < argc) {
      o->bmp = true;
      o->bmpVariant = atoi(argv[i + 1]);
      o->bmpInst = static_cast<unsigned>(strtoul(argv[i + 2], nullptr, 16));
      o->bmpRoad = argv[i + 3];
      // Skips the three values; the loop's own ++i then moves on to the next option.
      i += 3;
      // The shield's digits are the road without its letter: an empty road has neither.
      if (o->bmpRoad.empty()) return false;
    } else if (strcmp(a, "--frames") == 0) {
      o->frames = true;
    } else if (strcmp(a, "--bench") == 0) {
      o->bench = true;
    } else if (strcmp(a, "--bench2") == 0) {
      o->bench2 = true;
    } else if (strcmp(a, "--mapdemo") == 0) {
      o->mapdemo = true;
    } else if (strcmp(a, "--demo") == 0) {
      o->demo = true;
    } else if (strcmp(a, "--listen") == 0) {
      o->listen = true;
    } else if (strcmp(a, "--arrowtest") == 0) {
      o->arrowtest = true;
    } else if (strcmp(a, "--sizes") == 0) {
      o->sizes = true;
    } else {
      return false;
    }
  }
  return true;
}

void runMode(const Options& o) {
  switch (o.mode()) {
    case Mode::kListen:
      listen(o.secondsGiven ? o.seconds : 60, false);
      break;
    case Mode::kSizes:
      listen(o.secondsGiven ? o.seconds : 5, true);
      break;
    case Mode::kArrowTest:
      // A map file replaces the probe here as it does in the loop.
      if (!fileExists(g_paths.file("cluster.map"))) detectLayout();
      arrowTest(static_cast<unsigned>(kStreet));
      break;
    case Mode::kBench:
      bench();
      break;
    case Mode::kBench2:
      bench2();
      break;
    case Mode::kMapDemo:
      mapDemo(o.secondsGiven ? o.seconds : 40, o.mapInst);
      break;
    case Mode::kFrames:
      frames(o.secondsGiven ? o.seconds : 60);
      break;
    case Mode::kBmp: {
      // "A66" gives a motorway shield with the digits 66, "B40" the other kind with 40. A lone "A"
      // has no digits and does not count as a motorway. substr(1) relies on parseOptions() having
      // refused an empty road.
      const bool motorway = o.bmpRoad.size() > 1 && o.bmpRoad[0] == 'A';
      bmpProbe(o.bmpVariant, o.bmpInst, motorway, o.bmpRoad.substr(1));
      break;
    }
    case Mode::kNone:
      break;
  }
}

// ---------------------------------------------------------------- uploads with timing

long benchSend(const char* name, const std::vector<uint32_t>& pixels, unsigned instance,
               uint32_t tx, int timeoutMs) {
  // Encodes first, so the measured time starts at the sending and leaves out the coding. The
  // result is the time in ms until a positive answer, or -1 for a picture too big, no answer or
  // any other op.
  const Bytes rle = rle32(pixels);
  Bytes payload = addBitmapPayload(instance, nextBitmapId(), rle);
  const unsigned size = static_cast<unsigned>(payload.size());
  if (payload.size() > kBenchMaxPayload) {
    printf("[bench] %s: %u bytes, too big, skipped\n", name, size);
    return -1;
  }
  // Set back before the sending, so that an answer to the previous upload is not taken for this
  // one.
  g_benchOp = -1;
  g_benchInst = static_cast<int>(instance);
  const int64_t t0 = nowMs();
  send(kFktAddBitmap, payload, tx);
  while (g_benchOp.load() < 0 && nowMs() - t0 < timeoutMs && !g_stop.load()) sleepMs(5);
  long result = -1;
  const int op = g_benchOp.load();
  if (op >= 0) {
    result = static_cast<long>(g_benchT.load() - t0);
    // Multiplied as long long because size * 1000 can exceed a 32-bit long. 20000 bytes in 400 ms
    // give 50000 bytes/s; an answer within the same millisecond gives 0.
    const long rate = result > 0 ? static_cast<long>(static_cast<long long>(size) * 1000 / result) : 0;
    printf("[bench] %s: inst %02X tx %u, %u bytes -> op %X after %ld ms (%ld bytes/s)\n", name,
           instance, tx, size, static_cast<unsigned>(op), result, rate);
  } else {
    printf("[bench] %s: inst %02X tx %u, %u bytes -> NO ANSWER in %ld ms\n", name, instance, tx,
           size, static_cast<long>(timeoutMs));
  }
  g_benchInst = 0;
  // Another op was still logged with its time above, but callers must not count it as a frame
  // shown.
  return op == most::kOpResultAck ? result : -1;
}

void bench() {
  g_probe = true;
  visible(kArea, true);
  visible(kIconA, true);
  const unsigned icon = static_cast<unsigned>(kIconA);
  benchSend("top line, shield", topLine("A66", 0).px, icon, 0, 8000);
  benchSend("top line, shield + sign", topLine("A66", 50).px, icon, 0, 8000);
  benchSend("top line, bars 32", barsPicture(kTopLineHeight, kTopLineWidth, 32).px, icon, 0, 12000);
  benchSend("top line, bars 12", barsPicture(kTopLineHeight, kTopLineWidth, 12).px, icon, 0, 20000);
  benchSend("top line, shield, async", topLine("A66", 0).px, icon, 1, 4000);
  pause(500);
  benchSend("top line, shield again", topLine("A66", 0).px, icon, 0, 8000);
  for (unsigned inst : {0x21u, 0x1Fu}) {
    if (g_stop.load()) break;
    clearInst(inst);
    visible(inst, true);
    // The first picture decides whether the area takes bitmaps at all. Without a positive answer
    // the longer uploads are skipped, which saves their timeouts of 25 s each.
    if (benchSend("map area, route only", mapPicture(158, 221, 0, 0).px, inst, 0, 15000) >= 0) {
      pause(1500);
      benchSend("map area, route + roads", mapPicture(158, 221, 1, 0).px, inst, 0, 25000);
      pause(1500);
      // The span includes building each picture, so the rate is that of drawing, coding and
      // transfer together.
      const int64_t t0 = nowMs();
      int answered = 0;
      for (int shift : {6, 12, 18}) {
        if (g_stop.load()) break;
        if (benchSend("map frame", mapPicture(158, 221, 1, shift).px, inst, 0, 25000) >= 0)
          ++answered;
      }
      const long long ms = nowMs() - t0;
      printf("[bench] area %02X: %d of 3 frames in %lld ms = %.2f frames/s\n", inst, answered, ms,
             perSecond(answered, ms));
      pause(3000);
      clearInst(inst);
    }
    visible(inst, false);
  }
  visible(kIconA, false);
  visible(kIconB, false);
  visible(kArea, false);
  printf("[bench] done\n");
}

// Repeats the map uploads with the transfer kind kTxBitmap in one area. Unlike bench(), it goes on
// after an unanswered picture, so each run costs at most its own timeout.
void bench2() {
  g_probe = false;
  const unsigned map = 0x21;
  visible(kArea, true);
  clearInst(map);
  visible(map, true);
  struct Run {
    const char* name;
    Picture pic;
    int timeoutMs;
  };
  // These pictures are all built before the first upload, whereas the map frames below are built
  // inside the timed span.
  const Run runs[] = {
      {"async, route only", mapPicture(158, 221, 0, 0), 8000},
      {"async, route + roads", mapPicture(158, 221, 1, 0), 15000},
      {"async, route + roads + areas", mapPicture(158, 221, 2, 0), 15000},
      {"async, bars 16", barsPicture(158, 221, 16), 20000},
  };
  for (const Run& r : runs) {
    if (g_stop.load()) break;
    benchSend(r.name, r.pic.px, map, kTxBitmap, r.timeoutMs);
    pause(800);
  }
  const int64_t t0 = nowMs();
  int answered = 0;
  for (int shift : {6, 12, 18}) {
    if (g_stop.load()) break;
    if (benchSend("async map frame", mapPicture(158, 221, 1, shift).px, map, kTxBitmap, 15000) >= 0)
      ++answered;
  }
  const long long ms = nowMs() - t0;
  printf("[bench] async: %d of 3 frames in %lld ms = %.2f frames/s\n", answered, ms,
         perSecond(answered, ms));
  pause(2000);
  clearInst(map);
  visible(map, false);
  visible(kArea, false);
  printf("[bench] done\n");
}

void mapDemo(long seconds, unsigned inst) {
  // Size of the picture per instance; the values set here hold for each instance not named below.
  // mapPicture() takes the height first.
  int w = 221, h = 158;
  if (inst == 0x1D || inst == 0x1E) w = 145, h = 44;
  if (inst == 0x23 || inst == 0x24) w = 283, h = 40;
  if (inst == 0x1F) visible(0x20, false);
  if (inst == 0x21) visible(0x22, false);
  visible(kArea, true);
  clearInst(inst);
  visible(inst, true);
  printf("[mapdemo] area %02X %dx%d\n", inst, w, h);
  const int64_t t0 = nowMs();
  int answered = 0;
  // The shift goes 0, 4 and so on to 56 and then back to 0, so 15 pictures repeat. The time is
  // checked only between frames, so the last one can overrun the duration by its timeout of 5 s.
  for (int shift = 0; nowMs() - t0 < seconds * 1000 && !g_stop.load(); shift = (shift + 4) % 60)
    if (benchSend("map demo", mapPicture(h, w, 2, shift).px, inst, kTxBitmap, 5000) >= 0) ++answered;
  const long long ms = nowMs() - t0;
  printf("[mapdemo] %d frames in %lld ms = %.2f frames/s\n", answered, ms, perSecond(answered, ms));
  clearInst(inst);
  visible(inst, false);
  visible(kArea, false);
}

// ---------------------------------------------------------------- frame test

void frames(long seconds) {
  struct Frame {
    unsigned inst;
    int w, h, markers;
  };
  // Instance, width, height and number of markers, which tells the areas apart on the display; 0
  // stands for three markers.
  static const Frame kFrames[] = {{0x21, 221, 158, 1}, {0x23, 283, 40, 2}, {0x1D, 145, 44, 0}};
  g_probe = true;
  visible(kArea, true);
  for (const Frame& f : kFrames) {
    g_inst = f.inst;
    g_item = 128;
    clearInst(f.inst);
    colour(f.inst, kColourWhite);
    lineWidth(f.inst, 6);
    // The outline keeps 5 pixels from the edge, for 221 x 158 from (5, 5) to (215, 152). It
    // repeats its first point to close; the filled squares below do not need that.
    polyline({{5, 5}, {f.w - 6, 5}, {f.w - 6, f.h - 6}, {5, f.h - 6}, {5, 5}}, kStyleOutline);
    const int n = f.markers == 0 ? 3 : f.markers;
    const int y = f.h / 2;
    for (int i = 0; i < n; ++i) {
      // Centres the row with 20 pixels between the markers: two in a width of 283 stand at 131 and
      // 151, three at -20, 0 and +20 from the middle.
      const int x = f.w / 2 + static_cast<int>(((n - 1) * -0.5 + i) * 20);
      polyline({{x - 6, y - 6}, {x + 6, y - 6}, {x + 6, y + 6}, {x - 6, y + 6}}, kStyleFilled);
    }
    // Shown only now, so the area appears with its drawing complete.
    visible(f.inst, true);
  }
  printf("[frames] drawn, holding %ld s\n", seconds);
  for (long i = 0; i < seconds * 10 && !g_stop.load(); ++i) sleepMs(100);
  for (const Frame& f : kFrames) {
    clearInst(f.inst);
    visible(f.inst, false);
  }
  visible(kArea, false);
  // g_inst is shared by the drawing functions and still names the last frame here.
  g_inst = static_cast<uint32_t>(kDraw);
  printf("[frames] done\n");
}

// ---------------------------------------------------------------- bitmap header probe

void bmpProbe(int variant, unsigned inst, bool motorway, const std::string& digits) {
  g_probe = true;
  const Bytes rle = rle32(shield(motorway, digits).px);
  printf("[bmp] variant %d inst %02X %s %s: %u bytes RLE\n", variant, inst, motorway ? "A" : "B",
         digits.c_str(), static_cast<unsigned>(rle.size()));
  // Variant 0 only asks for the image size and uploads nothing.
  if (variant == 0) {
    send(kFktImageSize, sizeQuery(inst), kTxCall);
  } else {
    // Each variant up to 255 gets its own number, variant 1 for example 0x41, so one attempt does
    // not reuse the number of another.
    const uint8_t id = static_cast<uint8_t>((variant + 0x40) % 256);
    Bytes p;
    put16(p, static_cast<int>(inst));
    auto bytes = [&p](std::initializer_list<int> b) {
      for (int x : b) p.push_back(static_cast<uint8_t>(x));
    };
    // Variants 1 to 6 come in pairs with the same header, once per transfer kind: the odd one goes
    // out with kTxCall and the even one with 0. The instance is already in front of each header.
    switch (variant) {
      case 1: case 2:
        bytes({0, 0, 0, 0, id, 1, 0x31, 0x2C});
        break;
      case 3: case 4:
        put16(p, 305), put16(p, 44), bytes({id, 1, 0, 0});
        break;
      case 5: case 6:
        bytes({0, 0, 0, 0, id, 1, 0x31, 0x2C});
        put16(p, static_cast<int>(rle.size()));
        break;
      case 8:
        bytes({0, 0, 0, 0, 1, id, 0x31, 0x2C});
        break;
      case 10:
        bytes({0, 0, 0, 0, 1, 1, 0x31, 0x2C});
        break;
      case 12:
        bytes({0, 0, 0, 0, 0, 1, 0x31, 0x2C});
        break;
      case 14:
        put16(p, 305), put16(p, 44), bytes({1, 1, 0, 0});
        break;
      default:  // 7, 9, 11, 13, 15 and above: the RLE bytes alone
        break;
    }
    p.insert(p.end(), rle.begin(), rle.end());
    visible(kArea, true);
    visible(inst, true);
    send(kFktAddBitmap, p, variant % 2 == 1 ? kTxCall : 0);
  }
  for (int i = 0; i < 40 && !g_stop.load(); ++i) sleepMs(100);
  printf("[bmp] done\n");
}

// ---------------------------------------------------------------- listener

void listen(long seconds, bool sizes) {
  // The time is set before the flag, so whoever sees g_listen on also finds the start time.
  g_listenT0 = nowMs();
  g_listen = true;
  if (sizes) {
    printf("[sizes] ImageGetSize for instances 01..40\n");
    // 64 queries at 60 ms take just under 4 s. The listening time starts after them, so late
    // answers are still logged.
    for (unsigned inst = 0x01; inst <= 0x40 && !g_stop.load(); ++inst) {
      send(kFktImageSize, sizeQuery(inst), kTxCall);
      sleepMs(45);  // with the sender's own 15 ms: 60 ms apart
    }
  }
  printf("[listen] logging the KLAVO's HUDTerminal messages for %ld s (nothing is sent)\n", seconds);
  for (long i = 0; i < seconds * 10 && !g_stop.load(); ++i) sleepMs(100);
  printf("[listen] done\n");
}

// ---------------------------------------------------------------- arrow test

void arrowTest(unsigned textInst) {
  // One way of drawing the arrow. A colour or width of -1 means that the call is left out, which
  // is a different test from sending a value. Shape 0 is the small arrow, 1 the big one and 2 the
  // one turnArrow() draws.
  struct Variant {
    const char* name;
    unsigned draw, other;
    int kind;
    unsigned item;
    int colour, width, shape;
  };
  static const Variant vars[] = {
      {"T1 like Kivo", 0x04, 0x05, 3, 0x00, -1, -1, 0},
      {"T2 colour 02", 0x04, 0x05, 3, 0x00, 2, -1, 0},
      {"T3 item 80", 0x04, 0x05, 3, 0x80, -1, -1, 0},
      {"T4 outline", 0x04, 0x05, 2, 0x00, -1, 6, 0},
      {"T5 big", 0x04, 0x05, 3, 0x00, -1, -1, 1},
      {"T6 old arrow", 0x04, 0x05, 2, 0x80, 2, 6, 2},
      {"T7 15/16 small", 0x15, 0x16, 3, 0x00, -1, -1, 0},
      {"T8 15/16 big", 0x15, 0x16, 3, 0x00, -1, -1, 1},
  };
  // Outlines of an upward arrow in instance pixels, starting at the lower left of the shaft. The
  // ninth point repeats the first, which the outline variant T4 needs to close its line.
  static const int big[9][2] = {{133, 140}, {133, 72}, {110, 72}, {143, 20}, {176, 72},
                                {153, 72},  {153, 140}, {143, 140}, {133, 140}};
  static const int small[9][2] = {{90, 85}, {90, 52}, {78, 52}, {97, 28}, {116, 52},
                                  {104, 52}, {104, 85}, {97, 85}, {90, 85}};
  const unsigned n = sizeof vars / sizeof vars[0];
  printf("[arrowtest] %u variants, 8 s each (street line shows the number)\n", n);
  visible(kArea, true);
  visible(textInst, true);
  for (const Variant& v : vars) {
    if (g_stop.load()) break;
    printf("[arrowtest] %s: draw %02X other %02X type %d item %04X colour %d width %d shape %d\n",
           v.name, v.draw, v.other, v.kind, v.item, v.colour, v.width, v.shape);
    // Both instances are emptied, so nothing of the previous variant can be mistaken for this one.
    clearInst(v.draw);
    clearInst(v.other);
    g_inst = v.draw;
    g_item = v.item;
    if (v.colour >= 0) colour(v.draw, static_cast<uint8_t>(v.colour));
    if (v.width >= 0) lineWidth(v.draw, static_cast<uint8_t>(v.width));
    if (v.shape == 2) {
      turnArrow(0);
    } else {
      std::vector<Pt> pts;
      for (const auto& xy : v.shape == 1 ? big : small) pts.push_back(P(xy[0], xy[1]));
      polyline(pts, v.kind);
    }
    // The swap follows the drawing and names v.other as the instance shown until now, so v.draw
    // comes to the front complete.
    send(kFktSwap, swapPayload(v.other, v.draw), kTxCall);
    fieldText(textInst, v.name);
    for (int i = 0; i < 80 && !g_stop.load(); ++i) sleepMs(100);
  }
  for (unsigned inst : {0x04u, 0x05u, 0x15u, 0x16u}) clearInst(inst);
  fieldText(textInst, "");
  visible(kArea, false);
  // The navigation loop runs this test too and goes on afterwards, so the shared drawing state
  // must not keep the values of the last variant.
  g_inst = static_cast<uint32_t>(kDraw);
  g_item = 128;
  printf("[arrowtest] done\n");
}

// ---------------------------------------------------------------- demonstration sources

Nav synthNav(int64_t since, int64_t wallNow) {
  Nav n;
  const long long e = since / 1000;
  n.status = 1;
  n.type = 4;
  n.hasAngle = false;
  n.angle = 0;
  n.turnDeg = 0;
  n.unit = 1;
  n.type2 = -1;
  // Falls by 25 m each second and starts again after 32 s: 10 s give 550, 31 s give 25 and 32 s
  // give 800. It never reaches 0.
  n.distM = 800 - (25 * e % 800);
  n.distText = std::to_string(n.distM);
  // Changes every 20 s, out of step with the distance, so the road name also changes in the middle
  // of an approach.
  n.road = (since / 20000) % 2 == 1 ? "B 40 Fulda" : "A 66 Frankfurt";
  n.lanes = "1o,1o,3h,3h";
  n.sign = 50;
  n.modified = wallNow;
  return n;
}

Nav demoItem(int i, int64_t wallNow) {
  // An example angle per CarPlay maneuver type 0 to 53 (1000: none).
  static const struct {
    int type, angle;
  } ex[] = {{1, -90}, {2, 90},  {8, 35},  {9, -35}, {13, -20}, {14, 20},  {20, -90}, {21, 90},
            {22, -30}, {23, 30}, {47, -140}, {48, 140}, {49, -30}, {50, 30}, {52, -20}, {53, 20}};
  static const char* const laneRows[] = {"4o,1h,1h,5o", "2h,1o,1o", "1o,1o,3h,3h",
                                         "8o,4h,1o,1o,5o"};
  Nav n;
  n.status = 1;
  n.type2 = -1;
  n.sign = 0;
  n.distM = 300;
  n.distText = "300";
  n.unit = 1;
  n.modified = wallNow;
  char road[48];
  // Items below 54 are the maneuver types themselves, translated by the same mapping for every
  // type. Those from 54 on show lane rows under one fixed type: item 54 takes the first row and is
  // labelled "lanes 1".
  if (i < 54) {
    // Types without an entry in the table keep this value and are mapped without an angle.
    int angle = kVynNoAngle;
    for (const auto& e : ex)
      if (e.type == i) angle = e.angle;
    const VynManeuver m = vyn_maneuver_map(i, angle, 0, 1);
    n.type = m.type;
    n.angle = m.angle;
    n.hasAngle = m.has_angle;
    n.turnDeg = m.turn_deg;
    char name[24];
    snprintf(road, sizeof road, "%d %s", i, vyn_maneuver_name(i, name, sizeof name));
  } else {
    n.type = 36;
    n.lanes = laneRows[(i - 54) % 4];
    snprintf(road, sizeof road, "lanes %d", i - 53);
  }
  n.road = road;
  return n;
}

int demoSeconds(const std::string& text) {
  const int s = atoi(text.c_str());
  // An empty file or one without a number reads as 0 and gets the default of 4 s, as does a value
  // above 60; 60 itself is kept. The result is therefore never 0, and the loop can divide by it.
  return s >= 1 && s <= 60 ? s : 4;
}

}  // namespace vyn::cluster
