// vyn_cluster's test modes and demonstration sources as a program in the head unit's sandbox,
// against the simulated cluster (HUDTerminal on the bus simulator): the listener beside a drawing
// client, the size query, the frame test, the map animation, the upload measurements with a
// cluster that answers and one that refuses, the bitmap probe's answers, the arrow test (whole, and
// stopped), the synthetic navigation, the demo file and the arrow-test file.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cluster_encode.h"
#include "cluster_picture.h"
#include "cluster_program_fixture.h"
#include "rle32_decode.h"
#include "temp_dir.h"

namespace {

namespace cl = vyn::cluster;
using namespace vyn::cluster::program;

// The time is split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000
// ns. A signal may end the sleep early, so callers use it for polling and not for exact times.
void sleepMs(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Two lowercase digits per byte without separators. Beyond `max` bytes the rest is cut with no
// mark, so with the default two payloads that differ only after byte 64 give the same text.
std::string lowHex(const cl::Bytes& b, size_t max = 64) {
  std::string s;
  char x[4];
  for (size_t i = 0; i < b.size() && i < max; ++i) {
    snprintf(x, sizeof x, "%02x", b[i]);
    s += x;
  }
  return s;
}

// One line of the simulated cluster's calls.txt for a call the program makes.
std::string callLine(uint16_t fkt, const cl::Bytes& p, uint32_t tx = 4) {
  // The length printed is that of the whole payload even where lowHex cuts the digits, so a long
  // call is still compared by its full size.
  char b[64];
  snprintf(b, sizeof b, "fkt %03x op 6 tx %u len %zu: ", fkt, tx, p.size());
  return b + lowHex(p);
}
// The instance goes first as two bytes, high byte first, then one byte for each further value:
// inst16(0x17, {1}) is 00 17 01, which callLine prints as 001701.
cl::Bytes inst16(unsigned inst, std::initializer_list<int> more = {}) {
  cl::Bytes b;
  cl::put16(b, static_cast<int>(inst));
  for (int x : more) b.push_back(static_cast<uint8_t>(x));
  return b;
}

// A last line without a newline still counts, and a final newline adds no empty element, so the
// result can be compared with a list of expected lines. Empty text gives an empty list.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Whether a line starts with `head` and holds `middle` after it.
bool hasLine(const std::string& text, const std::string& head, const std::string& middle) {
  // rfind with position 0 can match only at the line's start, which makes it a prefix test. The
  // search for `middle` begins behind the head, so the two cannot overlap.
  for (const std::string& l : lines(text))
    if (l.rfind(head, 0) == 0 && l.find(middle, head.size()) != std::string::npos) return true;
  return false;
}

// A message a client sent, from the bus log (which holds whole payloads).
struct Sent {
  // The sender's connection number from the log line, which tells two programs on the same bus
  // apart.
  unsigned conn;
  unsigned fkt;
  unsigned tx;
  cl::Bytes payload;
};

// The helpers see the traffic from two sides: calls() gives the lines the simulated cluster wrote,
// to be compared with callLine(), while sent() reads the bus log, which also tells who sent a
// message. run(), finish(), sent() and connOf() use `bus`, so startBus() has to come before them.
class ClusterModes : public ProgramTest {
 protected:
  // Runs to the end; the program's output.
  std::string run(const std::vector<std::string>& args, int timeoutMs = 60000) {
    const pid_t pid = start(args, "cluster.log");
    finish(pid, timeoutMs);
    return readFile(log());
  }
  // Waits for the program's end (status 0), then until the simulator has seen every registered
  // client hang up: it handles a connection's last messages before the hang-up, so the cluster's
  // call log is complete only then.
  void finish(pid_t pid, int timeoutMs) {
    // A wrong exit status is recorded without leaving the function, so the wait for the hang-ups
    // below still takes place and the caller reads a complete call log.
    EXPECT_EQ(0, box.wait(pid, timeoutMs)) << readFile(log());
    for (const std::string& l : bus->log()) {
      if (l.rfind("conn ", 0) != 0 || l.find(" register name=") == std::string::npos) continue;
      // The search starts behind the five characters of "conn ", so it finds the blank after the
      // number: "conn 3 register name=..." gives "conn 3".
      const std::string conn = l.substr(0, l.find(' ', 5));
      // The blank before "closed" ends the number, so waiting for conn 1 is not met by the hang-up
      // of conn 11.
      EXPECT_GE(bus->waitLog(conn + " closed", 20000), 0) << conn;
    }
  }
  std::vector<std::string> calls() const { return lines(callsText()); }
  std::string install(const std::string& name) const {
    return box.host("/var/opt/hmi/data/rw/CorvaneRT/" + name);
  }
  // Every message sent through the bus, with its sender's conn (read by hand: the payloads are
  // long).
  std::vector<Sent> sent() const {
    std::vector<Sent> out;
    for (const std::string& l : bus->log()) {
      const size_t msg = l.find(" message client=");
      if (l.rfind("conn ", 0) != 0 || msg == std::string::npos) continue;
      // The fields are searched from the message part onwards, and a line that lacks one of them
      // is skipped rather than read as zero.
      const size_t tx = l.find(" tx=", msg), fkt = l.find(" fkt=", msg),
                   pay = l.find(" payload=", msg);
      if (tx == std::string::npos || fkt == std::string::npos || pay == std::string::npos) continue;
      Sent s;
      s.conn = static_cast<unsigned>(strtoul(l.c_str() + 5, nullptr, 10));
      s.tx = static_cast<unsigned>(strtoul(l.c_str() + tx + 4, nullptr, 10));
      s.fkt = static_cast<unsigned>(strtoul(l.c_str() + fkt + 5, nullptr, 16));
      // The 9 is the length of " payload=". Two digits make a byte, and the bound i + 1 keeps the
      // pair inside the line.
      for (size_t i = pay + 9; i + 1 < l.size(); i += 2) {
        const char h[3] = {l[i], l[i + 1], 0};
        s.payload.push_back(static_cast<uint8_t>(strtoul(h, nullptr, 16)));
      }
      out.push_back(s);
    }
    return out;
  }
  // The conn a client name registered on (0: none).
  unsigned connOf(const std::string& name) const {
    for (const std::string& l : bus->log()) {
      // The arrow after the name makes the whole name match, not just its beginning. The first
      // registration in the log wins, so after two runs of the program this is still the conn of
      // the first.
      const size_t at = l.find(" register name=" + name + " -> ");
      if (l.rfind("conn ", 0) == 0 && at != std::string::npos)
        return static_cast<unsigned>(strtoul(l.c_str() + 5, nullptr, 10));
    }
    return 0;
  }
  // The run-length data starts behind the call's 10 header bytes, so the payload must be at least
  // that long. A decoding error fails the test but the pixels are returned all the same, and the
  // caller's comparison goes on.
  static std::vector<uint32_t> pixelsOf(const cl::Bytes& bitmapCall) {
    std::vector<uint32_t> px;
    std::string why;
    EXPECT_TRUE(vyn::sim::rle32Decode(bitmapCall.data() + 10, bitmapCall.size() - 10, &px, &why))
        << why;
    return px;
  }
};

TEST_F(ClusterModes, EmptyBmpRoadIsAUsageError) {
  // The empty road is passed as an argument of its own, which differs from leaving it out. No bus
  // is started: status 2 instead of the 3 of a missing link shows that the arguments are checked
  // before the link is needed.
  auto r = box.run({clusterBin(), "--bmp", "5", "18", ""}, {"SIM_DIR=" + sim});
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find("usage: ")) << r.err;
}

TEST_F(ClusterModes, ListenerPrintsAnotherClientsAnswersAndSendsNothing) {
  startBus({"hud j40"});
  const pid_t listener = start({"--listen", "--seconds", "3"}, "listen.log");
  // The drawing client may start only once the listener says it is logging, or its first answers
  // could go by unseen. Its 1 s run then lies inside the listener's 3 s.
  ASSERT_TRUE(waitFor(log("listen.log"), "[listen] logging the KLAVO's HUDTerminal messages for 3 s"))
      << readFile(log("listen.log"));
  const pid_t drawer = start({"--demo", "--seconds", "1"}, "cluster.log");
  EXPECT_EQ(0, box.wait(drawer, 30000)) << readFile(log());
  EXPECT_EQ(0, box.wait(listener, 30000));
  const std::string out = readFile(log("listen.log"));
  EXPECT_NE(std::string::npos, out.find("[listen] done\n"));
  // The drawer's answers, each with its time since the listener started.
  std::vector<long> offsets;
  std::set<std::string> seen;
  for (const std::string& l : lines(out)) {
    long ms = 0;
    unsigned fkt = 0, op = 0, len = 0;
    // %n is not counted in sscanf's result and is written only when the text up to it matched. A
    // line that breaks off after the length therefore leaves `end` at 0 and is skipped.
    int end = 0;
    if (sscanf(l.c_str(), "%ld 0101->0180 fkt %3x op %1x len %u: %n", &ms, &fkt, &op, &len, &end) != 4 ||
        end == 0)
      continue;
    offsets.push_back(ms);
    char key[16];
    // Function and operation are printed again in one fixed form, so the checks below do not
    // depend on the log's spacing or on how often an answer came.
    snprintf(key, sizeof key, "%03X %X", fkt, op);
    seen.insert(key);
  }
  ASSERT_FALSE(offsets.empty()) << out;
  EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
  EXPECT_GT(offsets.front(), 0);
  // The listener runs for 3 s; the fourth second is allowance for its start and end.
  EXPECT_LT(offsets.back(), 4000);
  EXPECT_TRUE(seen.count("204 D") && seen.count("210 D") && seen.count("21D D") &&
              seen.count("C05 D"))
      << out;
  EXPECT_NE(std::string::npos, out.find(" 0101->0180 fkt 204 op D len   2: 00 17 \n")) << out;
  EXPECT_EQ(std::string::npos, out.find("[cluster] ->")) << out;
  const unsigned conn = connOf("VYNPROJ_CLLISTEN");
  // This has to stop the test: no sender has conn 0, so with an unregistered listener the loop
  // below would pass without having checked anything.
  ASSERT_NE(0u, conn);
  EXPECT_NE(0u, connOf("VYNPROJ_CLUSTER"));
  for (const Sent& s : sent()) EXPECT_NE(conn, s.conn) << "the listener sent fkt " << s.fkt;
}

TEST_F(ClusterModes, SizesAsksEveryInstanceInOrder) {
  startBus({"hud j40"});
  const std::string out = run({"--sizes", "--seconds", "1"});
  EXPECT_NE(0u, connOf("VYNPROJ_CLLISTEN"));
  std::vector<std::string> want;
  // One query per instance from 01 to 40 hex, which is 64 calls. The one for 0x17 is the same call
  // the normal start uses as its layout probe.
  for (unsigned i = 1; i <= 0x40; ++i) want.push_back(callLine(cl::kFktImageSize, inst16(i, {1})));
  EXPECT_EQ(want, calls());
  EXPECT_NE(std::string::npos, out.find("[sizes] ImageGetSize for instances 01..40\n"));
  // Instances of the layout answer with their size, the others with ErrorAck.
  EXPECT_NE(std::string::npos, out.find("0101->0180 fkt C04 op 9 len   2: 00 01 \n")) << out;
  // The answer holds the instance, the width and the height, two bytes each: 01 E0 is 480 and 00
  // F0 is 240. For 0x21 below, 00 DD and 00 9E are 221 and 158.
  EXPECT_NE(std::string::npos, out.find("0101->0180 fkt C04 op C len   6: 00 17 01 E0 00 F0 \n"));
  EXPECT_NE(std::string::npos, out.find("0101->0180 fkt C04 op C len   6: 00 21 00 DD 00 9E \n"));
  EXPECT_NE(std::string::npos, out.find("0101->0180 fkt C04 op 9 len   2: 00 40 \n"));
  // Sizes and errors together make one answer for each of the 64 queries, so none was lost or
  // answered twice.
  EXPECT_EQ(64u, countOf(out, "0101->0180 fkt C04 op ")) << out;
  EXPECT_LT(out.find("00 01 \n"), out.find("00 40 \n"));
  EXPECT_NE(std::string::npos, out.find("[listen] done\n"));
}

TEST_F(ClusterModes, FramesWhereTheyBelongThenClearedAndHidden) {
  startBus({"hud j40"});
  const pid_t pid = start({"--frames", "--seconds", "1"}, "cluster.log");
  ASSERT_TRUE(waitFor(log(), "[frames] drawn, holding 1 s")) << readFile(log());
  // 0x1D is the last of the three frames to be shown, so once it is visible the other two must be
  // in the state as well. The state is read while the program holds the picture, before it clears
  // it.
  ASSERT_TRUE(waitFor(sim + "/cluster/state.txt", "1d visible=1"));
  const std::string state = readFile(sim + "/cluster/state.txt");
  EXPECT_NE(std::string::npos, state.find("21 visible=1")) << state;
  EXPECT_NE(std::string::npos, state.find("23 visible=1")) << state;
  finish(pid, 30000);
  EXPECT_NE(std::string::npos, readFile(log()).find("[frames] done\n"));
  // The area's size in pixels and the number of squares that tells this frame from the others.
  struct Frame {
    unsigned inst;
    int w, h, squares;
  } frames[] = {{0x21, 221, 158, 1}, {0x23, 283, 40, 2}, {0x1D, 145, 44, 3}};
  std::vector<std::string> want = {callLine(cl::kFktVisible, inst16(0x17, {1}))};
  for (const Frame& f : frames) {
    want.push_back(callLine(cl::kFktClear, inst16(f.inst)));
    want.push_back(callLine(cl::kFktColour, inst16(f.inst, {2})));
    want.push_back(callLine(cl::kFktLineWidth, inst16(f.inst, {6})));
    // The outline runs 5 pixels inside the area on all sides: with a width of 221 it goes from x 5
    // to 215, leaving columns 216 to 220 free. The first point is repeated to close it.
    want.push_back(callLine(cl::kFktPolyline,
                            cl::polylinePayload(f.inst, 128,
                                                {{5, 5}, {f.w - 6, 5}, {f.w - 6, f.h - 6},
                                                 {5, f.h - 6}, {5, 5}},
                                                2)));
    // 12 x 12 squares 20 apart around the middle.
    const int y = f.h / 2;
    for (int i = 0; i < f.squares; ++i) {
      // One square sits on the middle, two lie 10 to either side, three at -20, 0 and 20. For
      // 0x1D, 145 wide, the middle is 72 and the squares are centred at 52, 72 and 92.
      const int x = f.w / 2 + (f.squares == 1 ? 0 : f.squares == 2 ? (i == 0 ? -10 : 10) : (i - 1) * 20);
      // The squares take the items from 129 on, following the outline's 128, so each polyline of
      // an instance has an item of its own.
      want.push_back(callLine(cl::kFktPolyline,
                              cl::polylinePayload(f.inst, 129 + i,
                                                  {{x - 6, y - 6}, {x + 6, y - 6}, {x + 6, y + 6},
                                                   {x - 6, y + 6}},
                                                  3)));
    }
    want.push_back(callLine(cl::kFktVisible, inst16(f.inst, {1})));
  }
  // Clearing starts only after all frames were drawn and held, in the order of drawing. 0x17,
  // shown before everything else, is hidden last.
  for (const Frame& f : frames) {
    want.push_back(callLine(cl::kFktClear, inst16(f.inst)));
    want.push_back(callLine(cl::kFktVisible, inst16(f.inst, {0})));
  }
  want.push_back(callLine(cl::kFktVisible, inst16(0x17, {0})));
  EXPECT_EQ(want, calls());
}

TEST_F(ClusterModes, MapDemoAnimatesTheInstance) {
  startBus({"hud j40"});
  const std::string out = run({"--mapdemo", "--mapinst", "1f", "--seconds", "3"});
  const std::vector<std::string> c = calls();
  // Four calls at the start, three at the end and at least one picture between them; the fixed
  // positions checked below rely on this.
  ASSERT_GE(c.size(), 8u);
  EXPECT_EQ(callLine(cl::kFktVisible, inst16(0x20, {0})), c[0]);
  EXPECT_EQ(callLine(cl::kFktVisible, inst16(0x17, {1})), c[1]);
  EXPECT_EQ(callLine(cl::kFktClear, inst16(0x1F)), c[2]);
  EXPECT_EQ(callLine(cl::kFktVisible, inst16(0x1F, {1})), c[3]);
  EXPECT_EQ((std::vector<std::string>{callLine(cl::kFktClear, inst16(0x1F)),
                                      callLine(cl::kFktVisible, inst16(0x1F, {0})),
                                      callLine(cl::kFktVisible, inst16(0x17, {0}))}),
            std::vector<std::string>(c.end() - 3, c.end()));
  EXPECT_NE(std::string::npos, out.find("[mapdemo] area 1F 221x158\n")) << out;
  // The pictures, shifted by 4 each time, with transfer kind 1.
  int shift = 0, frames = 0;
  // The expected shift is counted along with the pictures: 0, 4, 8 up to 56 and then 0 again, as
  // (56 + 4) % 60 is 0. One picture lost or sent twice puts all later comparisons out of step.
  for (const Sent& s : sent()) {
    if (s.fkt != cl::kFktAddBitmap) continue;
    EXPECT_EQ(1u, s.tx);
    EXPECT_EQ("001f", lowHex(cl::Bytes(s.payload.begin(), s.payload.begin() + 2)));
    // mapPicture takes the height before the width, while the program's log line names the area as
    // 221x158.
    EXPECT_EQ(cl::mapPicture(158, 221, 2, shift).px, pixelsOf(s.payload)) << "shift " << shift;
    shift = (shift + 4) % 60;
    ++frames;
  }
  EXPECT_GE(frames, 2);
  // The start value cannot equal a number of frames, so a missing summary line fails the
  // comparison below.
  int counted = -1;
  long ms = 0;
  for (const std::string& l : lines(out))
    if (sscanf(l.c_str(), "[mapdemo] %d frames in %ld ms = ", &counted, &ms) == 2) break;
  EXPECT_EQ(frames, counted) << out;
  EXPECT_GE(ms, 3000);
  EXPECT_TRUE(hasLine(out, "[mapdemo] ", " frames/s"));
  // The log must have one upload line for each picture found on the bus, and as many op D answers.
  EXPECT_EQ(static_cast<size_t>(frames), countOf(out, "[bench] map demo: inst 1F tx 1, "));
  EXPECT_EQ(static_cast<size_t>(frames), countOf(out, " -> op D after "));
}

TEST_F(ClusterModes, BenchWithAClusterThatAnswers) {
  startBus({"hud j40"});
  const std::string out = run({"--bench"}, 90000);
  // Only the fixed parts of these lines are compared, since byte counts and times differ from run
  // to run.
  for (const char* name : {"top line, shield", "top line, shield + sign", "top line, bars 32",
                           "top line, bars 12", "top line, shield again"})
    EXPECT_TRUE(hasLine(out, std::string("[bench] ") + name + ": inst 18 tx 0, ", " bytes -> op D after "))
        << name << "\n" << out;
  EXPECT_TRUE(hasLine(out, "[bench] top line, shield, async: inst 18 tx 1, ", " bytes -> op D after "));
  EXPECT_NE(std::string::npos, out.find("[bench] transmit status 4\n"));
  for (const char* inst : {"21", "1F"}) {
    EXPECT_NE(std::string::npos, out.find(std::string("[bench] map area, route only: inst ") + inst + " tx 0, "));
    EXPECT_NE(std::string::npos, out.find(std::string("[bench] map area, route + roads: inst ") + inst));
    EXPECT_NE(std::string::npos, out.find(std::string("[bench] area ") + inst + ": 3 of 3 frames in ")) << out;
  }
  // Three frames for each of the two map instances.
  EXPECT_EQ(6u, countOf(out, "[bench] map frame: inst "));
  EXPECT_NE(std::string::npos, out.find("[bench] done\n"));
  // The top line's bars picture is 305 wide and 44 high.
  int bars = 0;
  // The first four uploads are decoded, which checks that they are well formed, but only the third
  // is compared: it follows the shield and the shield with the sign. The picture's height comes
  // first here too.
  for (const Sent& s : sent())
    if (s.fkt == cl::kFktAddBitmap && bars < 4) {
      const auto px = pixelsOf(s.payload);
      if (++bars == 3) {
        EXPECT_EQ(cl::barsPicture(44, 305, 32).px, px);
      }
    }
  const std::vector<std::string> c = calls();
  EXPECT_EQ((std::vector<std::string>{callLine(cl::kFktVisible, inst16(0x18, {0})),
                                      callLine(cl::kFktVisible, inst16(0x19, {0})),
                                      callLine(cl::kFktVisible, inst16(0x17, {0}))}),
            std::vector<std::string>(c.end() - 3, c.end()));
}

TEST_F(ClusterModes, BenchWithAClusterThatRefusesBitmaps) {
  startBus({"hud j40", "hud refuse c05"});
  const std::string out = run({"--bench"}, 60000);
  // Six top line uploads, five with transfer kind 0 and one with 1, and a single one for each of
  // the two map instances. A refused first map picture ends the measuring of that instance.
  EXPECT_EQ(8u, countOf(out, " bytes -> op 9 after ")) << out;
  EXPECT_EQ(std::string::npos, out.find("map area, route + roads")) << out;
  EXPECT_EQ(std::string::npos, out.find("[bench] area ")) << out;
  EXPECT_EQ(std::string::npos, out.find("map frame")) << out;
  EXPECT_NE(std::string::npos, out.find("[bmp] answer fkt C05 op 9 tx 0 len 2: 00 21 \n")) << out;
  EXPECT_NE(std::string::npos, out.find("[bench] done\n"));
  // Each map instance: cleared, shown, one upload, hidden (nothing cleared after it).
  std::vector<std::string> tail;
  // The payload starts with the instance, so this picks the calls for 0x21 and 0x1F. Each is cut
  // to its head and at most three payload bytes, dropping the length and the picture data: "fkt
  // 220 op 6 tx 4 len 2: 0021" becomes "fkt 220 op 6 tx 4 0021".
  for (const std::string& l : calls())
    if (l.find(": 0021") != std::string::npos || l.find(": 001f") != std::string::npos)
      tail.push_back(l.substr(0, l.find(" len")) + " " + l.substr(l.find(": ") + 2, 6));
  EXPECT_EQ((std::vector<std::string>{"fkt 220 op 6 tx 4 0021", "fkt 204 op 6 tx 4 002101",
                                      "fkt c05 op 6 tx 0 002100", "fkt 204 op 6 tx 4 002100",
                                      "fkt 220 op 6 tx 4 001f", "fkt 204 op 6 tx 4 001f01",
                                      "fkt c05 op 6 tx 0 001f00", "fkt 204 op 6 tx 4 001f00"}),
            tail);
}

TEST_F(ClusterModes, Bench2MeasuresAsynchronousUploads) {
  startBus({"hud j40", "hud rate 50000"});
  const std::string out = run({"--bench2"}, 60000);
  // The cluster takes a bitmap at its rate: no answer comes before the payload's time.
  int measured = 0;
  for (const std::string& l : lines(out)) {
    const size_t at = l.find(": inst 21 tx 1, ");
    if (l.rfind("[bench] ", 0) != 0 || at == std::string::npos) continue;
    unsigned bytes = 0;
    long ms = 0;
    // An upload that was refused or not answered does not match and is not counted, so it shows up
    // as a count below 7.
    if (sscanf(l.c_str() + at, ": inst 21 tx 1, %u bytes -> op D after %ld ms", &bytes, &ms) != 2)
      continue;
    // The rate is in bytes per second: 10000 bytes need at least 200 ms. The division rounds down,
    // so the limit is never above the true time.
    EXPECT_GE(ms, static_cast<long>(bytes) * 1000 / 50000) << l;
    ++measured;
  }
  // Four single pictures and three map frames.
  EXPECT_EQ(7, measured) << out;
  for (const char* name : {"async, route only", "async, route + roads",
                           "async, route + roads + areas", "async, bars 16"})
    EXPECT_TRUE(hasLine(out, std::string("[bench] ") + name + ": inst 21 tx 1, ", " bytes -> op D after "))
        << name << "\n" << out;
  EXPECT_EQ(3u, countOf(out, "[bench] async map frame: inst 21 tx 1, "));
  EXPECT_EQ(1u, countOf(out, "[bench] async: 3 of 3 frames in ")) << out;
  EXPECT_NE(std::string::npos, out.find("[bench] done\n"));
  EXPECT_EQ(std::string::npos, out.find("[bmp] answer"));  // the probe log is off
  const std::vector<std::string> c = calls();
  EXPECT_EQ((std::vector<std::string>{callLine(cl::kFktClear, inst16(0x21)),
                                      callLine(cl::kFktVisible, inst16(0x21, {0})),
                                      callLine(cl::kFktVisible, inst16(0x17, {0}))}),
            std::vector<std::string>(c.end() - 3, c.end()));
  const std::string state = readFile(sim + "/cluster/state.txt");
  EXPECT_NE(std::string::npos, state.find("17 visible=0")) << state;
  EXPECT_NE(std::string::npos, state.find("21 visible=0")) << state;
}

TEST_F(ClusterModes, BitmapProbeLogsTheClustersAnswers) {
  startBus({"hud j40"});
  std::string out = run({"--bmp", "0", "18", "A66"});
  // The size of 0x18 is 01 31 by 00 2C, which is 305 by 44, the size of the top line pictures.
  EXPECT_NE(std::string::npos, out.find("[bmp] answer fkt C04 op C tx 0 len 6: 00 18 01 31 00 2C \n")) << out;
  // Variant 0 sends just the size query and no bitmap. This is compared before the second run, so
  // it covers the first one alone.
  EXPECT_EQ((std::vector<std::string>{callLine(cl::kFktImageSize, inst16(0x18, {1}))}), calls());
  // The header of variant 5 is not the one the cluster reads: ErrorAck.
  out = run({"--bmp", "5", "18", "B40"});
  EXPECT_NE(std::string::npos, out.find("[bmp] answer fkt C05 op 9 tx 0 len 2: 00 18 \n")) << out;
  EXPECT_NE(std::string::npos, out.find("[bmp] done\n"));
}

TEST_F(ClusterModes, ArrowTestWholeAtItsOwnPace) {
  startBus({"hud small"});
  const std::string out = run({"--arrowtest"}, 150000);
  EXPECT_NE(0u, connOf("VYNPROJ_CLTEST"));
  const char* names[] = {"T1 like Kivo", "T2 colour 02", "T3 item 80",     "T4 outline",
                         "T5 big",       "T6 old arrow", "T7 15/16 small", "T8 15/16 big"};
  // Each search starts at the hit before it, so the variants must appear in this order and not
  // merely somewhere in the output.
  size_t at = 0;
  for (const char* n : names) {
    const size_t next = out.find(std::string("[arrowtest] ") + n + ": draw ", at);
    ASSERT_NE(std::string::npos, next) << n << "\n" << out;
    at = next;
  }
  EXPECT_NE(std::string::npos, out.find("[arrowtest] done\n", at));
  // The small layout: texts into 0x10. One switch per variant and the street text naming it.
  std::vector<std::string> swaps, texts;
  for (const Sent& s : sent()) {
    if (s.fkt == cl::kFktSwap) swaps.push_back(lowHex(s.payload));
    // The text follows the two instance bytes and one more byte, with two bytes per character and
    // a zero pair at the end. An empty text is therefore 5 bytes long, the least accepted here: it
    // gives "" and is the clearing at the end.
    if (s.fkt == cl::kFktText && s.payload.size() >= 5 && s.payload[1] == 0x10) {
      std::string t;
      // Just the low byte of a character is kept, which is enough for the ASCII names of the
      // variants; the zero pair at the end is left out.
      for (size_t i = 3; i + 1 < s.payload.size(); i += 2)
        if (s.payload[i] || s.payload[i + 1]) t += static_cast<char>(s.payload[i + 1]);
      texts.push_back(t);
    }
  }
  // The first six variants swap 0x05 and 0x04, the last two 0x16 and 0x15, the pair their names
  // mention.
  EXPECT_EQ((std::vector<std::string>{"00050004", "00050004", "00050004", "00050004", "00050004",
                                      "00050004", "00160015", "00160015"}),
            swaps);
  std::vector<std::string> want(std::begin(names), std::end(names));
  want.push_back("");
  EXPECT_EQ(want, texts);
  const std::vector<std::string> c = calls();
  ASSERT_GE(c.size(), 6u);
  // The run closes with six calls, the first four of which clear the arrow instances. The last one
  // hides 0x01, where the J40 layout hides 0x17.
  EXPECT_EQ((std::vector<std::string>{callLine(cl::kFktClear, inst16(0x04)),
                                      callLine(cl::kFktClear, inst16(0x05)),
                                      callLine(cl::kFktClear, inst16(0x15)),
                                      callLine(cl::kFktClear, inst16(0x16))}),
            std::vector<std::string>(c.end() - 6, c.end() - 2));
  EXPECT_EQ(callLine(cl::kFktVisible, inst16(0x01, {0})), c.back());
}

TEST_F(ClusterModes, ArrowTestStoppedAfterTheSecondVariantCleansUp) {
  startBus({"hud j40"});
  const pid_t pid = start({"--arrowtest"}, "cluster.log");
  ASSERT_TRUE(waitFor(log(), "[arrowtest] T2 colour 02: draw 04")) << readFile(log());
  // The second variant has been drawn once its name is in the street line.
  for (int i = 0; i < 1000; ++i) {
    bool named = false;
    // 00540032 is "T2" in two-byte characters. The log line alone is not enough to wait for, as it
    // comes before the variant's drawing is complete. The loop gives up after about 10 s and lets
    // the checks below decide.
    for (const Sent& s : sent())
      named |= s.fkt == cl::kFktText && lowHex(s.payload).find("00540032") != std::string::npos;
    if (named) break;
    sleepMs(10);
  }
  ASSERT_TRUE(box.signal(pid, SIGTERM));
  finish(pid, 20000);
  const std::string out = readFile(log());
  EXPECT_EQ(std::string::npos, out.find("T3 item 80")) << out;
  EXPECT_NE(std::string::npos, out.find("[arrowtest] done\n")) << out;
  const std::vector<std::string> c = calls();
  ASSERT_GE(c.size(), 6u);
  // A stopped run must close with the same six calls as a whole one, counted from the end because
  // the number of calls before them depends on the moment of the signal.
  EXPECT_EQ(callLine(cl::kFktClear, inst16(0x04)), c[c.size() - 6]);
  EXPECT_EQ(callLine(cl::kFktVisible, inst16(0x17, {0})), c.back());
}

TEST_F(ClusterModes, DemoShowsTheShieldWithTheSignWithoutProbeOrFieldCheck) {
  startBus({"hud small"});
  const std::string out = run({"--demo", "--seconds", "2"});
  EXPECT_NE(std::string::npos, out.find("[cluster] big arrow: type 4 turn 0 (800 m)")) << out;
  EXPECT_EQ(std::string::npos, out.find("layout check")) << out;
  EXPECT_EQ(std::string::npos, out.find("[fields]")) << out;
  // The probe is the size query for 0x17. rfind gives 0 only for a line that begins with it, so
  // any other result means the line is not the probe.
  for (const std::string& l : calls()) EXPECT_NE(0u, l.rfind("fkt c04 op 6 tx 4 len 3: 001701", 0)) << l;
  // No probe: the J40 records stay, and the top line carries the A66 shield with the sign 50.
  int tops = 0;
  for (const Sent& s : sent())
    if (s.fkt == cl::kFktAddBitmap && s.payload[1] == 0x18) {
      // The simulated cluster has the small layout here, yet the bitmap goes to 0x18 of the J40
      // layout, since without the probe nothing switches the program over. One upload in 2 s also
      // shows that an unchanged top line is not sent again.
      EXPECT_EQ(cl::topLine("A66", 50).px, pixelsOf(s.payload));
      ++tops;
    }
  EXPECT_EQ(1, tops);
  EXPECT_NE(std::string::npos, out.find("[cluster] lanes 1o,1o,3h,3h\n"));
  EXPECT_NE(std::string::npos, out.find("[cluster] end\n"));
}

TEST_F(ClusterModes, DemoFileShowsTheItemsInOrderUntilItGoes) {
  startBus({"hud j40"});
  std::ofstream(box.host("/fs/ram3/vyn-cluster-demo")) << "1\n";
  const pid_t pid = start({}, "cluster.log");
  // Waiting for item 3 ensures that the lines of the three items before it are in the log when it
  // is read.
  ASSERT_TRUE(waitFor(log(), "[cluster] demo item 3: 3 straight")) << readFile(log());
  std::string out = readFile(log());
  EXPECT_NE(std::string::npos, out.find("[cluster] demo of all maneuver types, 1 s each\n"));
  const size_t i0 = out.find("[cluster] demo item 0: 0 no turn\n");
  const size_t i1 = out.find("[cluster] demo item 1: 1 left\n");
  const size_t i2 = out.find("[cluster] demo item 2: 2 right\n");
  ASSERT_NE(std::string::npos, i0) << out;
  EXPECT_LT(i0, i1);
  EXPECT_LT(i1, i2);
  // The search starts at item 1, so an arrow drawn before the left turn cannot satisfy it.
  EXPECT_NE(std::string::npos, out.find("[cluster] big arrow: type 7 turn -90 (300 m)", i1)) << out;
  // Removing the file ends the demo but not the program, which hides the picture and runs on until
  // SIGTERM below.
  ASSERT_EQ(0, remove(box.host("/fs/ram3/vyn-cluster-demo").c_str()));
  ASSERT_TRUE(waitFor(log(), "[cluster] hide\n")) << readFile(log());
  out = readFile(log());
  EXPECT_LT(out.find("[cluster] demo end\n"), out.find("[cluster] hide\n"));
  ASSERT_TRUE(waitFor(sim + "/cluster/state.txt", "17 visible=0"));
  ASSERT_TRUE(box.signal(pid, SIGTERM));
  EXPECT_EQ(0, box.wait(pid, 20000));
}

TEST_F(ClusterModes, ArrowTestFileIsMovedAsideAndRunsOnce) {
  startBus({"hud j40"});
  std::ofstream(install("cluster.arrowtest")) << "";
  // The program ends after 1 s, long before the announced 60 s, so this covers the announcement
  // and the renaming but not the drawing of the arrows.
  std::string out = run({"--seconds", "1"});
  EXPECT_NE(std::string::npos, out.find("[cluster] arrow test in 60 s (cluster.arrowtest)\n")) << out;
  struct stat st;
  EXPECT_NE(0, stat(install("cluster.arrowtest").c_str(), &st));
  EXPECT_EQ(0, stat(install("cluster.arrowtest.done").c_str(), &st));
  // The second run uses the same sandbox, where only the renamed file is left, so nothing may be
  // announced again.
  out = run({"--seconds", "1"});
  EXPECT_EQ(std::string::npos, out.find("arrow test")) << out;
}

}  // namespace
