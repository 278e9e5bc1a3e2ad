// What the cluster program takes from outside: the cluster's answers through the tap (onMsg, on
// the car-bus client's thread in the program) and the files it reads (the navigation state, the
// session state, the instance map, the old test file and the field file), each followed by what
// the program does with it.
//
// The first input byte chooses; the rest is
//   0  answers, each: source (2) | fblock (1) | fkt (2) | op (1) | class (1) | varB (1) |
//      length (1) | data (cut at the end); byte 1 of the input sets the tap's modes (bit 0
//      listen, 1 picture probe, 2 bench, 3 field check, 4 layout probe); calls go out first
//      so that answers find pending entries; with the field check or the layout probe the
//      answers come while it waits for them (both: the probe runs inside the field check's wait)
//   1  "nav.state": read, then the field update (twice, a second apart) and the loop's update
//      with it
//   2  the session state file
//   3  "cluster.map" (the instance map)
//   4  "cluster.inst" (the old test file)
//   5  "cluster.fields" (the small layout's field file)
// on a fake clock whose pauses take no time, with the bus sender counting calls.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cluster_fuzz_world.h"
#include "cluster_loop.h"
#include "cluster_nav.h"

namespace {

using namespace vyn::cluster;

using namespace cluster_fuzz;

void write(const std::string& name, const uint8_t* d, size_t n) {
  std::string path = g_dir + "/" + name;
  FILE* f = fopen(path.c_str(), "we");
  if (!f) abort();
  if (n) fwrite(d, 1, n, f);
  fclose(f);
}

void deliver(const uint8_t* d, size_t n) {
  size_t pos = 1;
  while (pos + 10 <= n) {
    vyn::most::View v;
    v.source = static_cast<uint16_t>(d[pos] << 8 | d[pos + 1]);
    v.target = 0x0180;
    v.fblock = d[pos + 2];
    v.fkt = static_cast<uint16_t>((d[pos + 3] << 8 | d[pos + 4]) & 0xFFF);
    v.op = d[pos + 5] & 0x0F;
    const auto cls = static_cast<vyn::most::MsgClass>(d[pos + 6] % 4);
    v.varA = 2;
    v.varB = d[pos + 7];
    size_t len = d[pos + 8];
    pos += 9;
    if (len > n - pos) len = n - pos;
    v.data = len ? d + pos : nullptr;
    v.len = static_cast<uint32_t>(len);
    v.tx = static_cast<uint32_t>(pos);
    onMsg(v, cls, nullptr);
    pos += len;
    g_now += 50;
  }
}

void answers(const uint8_t* d, size_t n) {
  if (n == 0) return;
  const uint8_t modes = d[0];
  g_listen = modes & 1;
  g_probe = (modes & 2) != 0;
  g_benchInst = (modes & 4) ? 0x04 : 0;
  g_benchOp = -1;
  // Calls waiting for their answers.
  fieldText(static_cast<uint32_t>(kDist.load()), "1.2");
  fieldText(static_cast<uint32_t>(kStreet), "Main Street");
  addBitmap(static_cast<uint32_t>(kDraw), vyn::cluster::Bytes(8, 0));
  const bool check = (modes & 8) != 0, probe = (modes & 16) != 0;
  const auto answer = [d, n] { deliver(d, n); };
  if (check && probe) {
    g_atWait = [answer] {
      g_atWait = answer;
      detectLayout();
    };
    fieldCheck();
  } else if (check) {
    g_atWait = answer;
    fieldCheck();
  } else if (probe) {
    g_atWait = answer;
    detectLayout();
  } else {
    answer();
  }
  g_atWait = nullptr;
  unlink((g_dir + "/cluster.fields").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  if (size == 0) return 0;
  resetAll();
  g_now += 10000;
  const uint8_t* d = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 6) {
    case 0:
      answers(d, n);
      break;
    case 1: {
      write("nav.state", d, n);
      Nav nav;
      bool current = false;
      if (readNav(g_paths.navState, 1800000000, &nav, &current)) {
        Fields f;
        fieldUpdate(f, nav, g_now, true);
        fieldUpdate(f, nav, g_now + 1000, true);
        NavLoop loop;
        loop.update(nav, g_now + 2000);
      }
      break;
    }
    case 2:
      write("vyn-aa-state", d, n);
      sessionRunning(g_paths.sessionState);
      break;
    case 3:
      write("cluster.map", d, n);
      loadInstMap();
      unlink((g_dir + "/cluster.map").c_str());
      break;
    case 4:
      write("cluster.inst", d, n);
      loadInstMap();
      unlink((g_dir + "/cluster.inst").c_str());
      break;
    default:
      write("cluster.fields", d, n);
      smallLayout();
      unlink((g_dir + "/cluster.fields").c_str());
      break;
  }
  return 0;
}
