// Test equipment: a car-bus program reduced to its client, configured from the command line and
// driven by commands on standard input.
//   most_driver [--name N] [--route FB:INST:FKT:OP]... [--tap] [--infotap] [--key KEY]...
//               [--listener] [--rawlog] [--mark]
// FB and KEY hexadecimal; INST, FKT, OP hexadecimal or -1. --mark adds a route on block EE whose
// handler prints "MARK <tag> <stats>" (the counters before the mark). The tap holds a message of
// block EF ("TAP held") until the client is being destroyed, then returns ("TAP released") after
// a pause, so that the destruction meets a callback in flight.
// Commands: "send <tx> <varA> <varB> <target> <source> <fb> <inst> <fkt> <op> <tag> <hex|->"
// (tx, var and tag decimal, the rest hexadecimal), "health", "state", "destroy" (deletes the
// started client; "DRIVER destroyed" once the destructor has returned), "exit".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <string>

#include "most_client.h"

namespace {

// On the heap, so that "destroy" frees it while its connection goes on.
vyn::most::Client* g_client = new vyn::most::Client();
std::atomic<bool> g_destroying{false};

std::string hex(const uint8_t* p, uint32_t n, uint32_t max = 64) {
  std::string s;
  char b[3];
  for (uint32_t i = 0; i < n && i < max; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  if (n > max) s += "...";
  return s.empty() ? "-" : s;
}

uint32_t sum(const uint8_t* p, uint32_t n) {
  uint32_t s = 0;
  for (uint32_t i = 0; i < n; ++i) s = s * 31 + p[i];
  return s;
}

void printView(const char* what, const vyn::most::View& v) {
  printf("%s tx=%u var=%u/%u %04X->%04X %02X/%02X fkt=%03X op=%X tag=%u len=%u sum=%u data=%s\n",
         what, v.tx, v.varA, v.varB, v.source, v.target, v.fblock, v.inst, v.fkt, v.op, v.tag,
         v.len, sum(v.data, v.len), hex(v.data, v.len).c_str());
}

void onRoute(const vyn::most::View& v, void* user) {
  char what[32];
  snprintf(what, sizeof what, "ROUTE %d", static_cast<int>(reinterpret_cast<intptr_t>(user)));
  printView(what, v);
}

void onTap(const vyn::most::View& v, vyn::most::MsgClass cls, void*) {
  char what[32];
  snprintf(what, sizeof what, "TAP %s", vyn::most::msgClassName(cls));
  printView(what, v);
  if (v.fblock != 0xEF) return;
  printf("TAP held\n");
  for (int i = 0; i < 2000 && !g_destroying.load(); ++i) usleep(5000);
  usleep(200000);  // the destructor, if it does not wait, has freed the client by now
  printf("TAP released\n");
}

void onInfo(uint32_t id, const uint8_t* data, uint32_t len, void*) {
  printf("INFO id=0x%08x len=%u data=%s\n", id, len, data ? hex(data, len, 256).c_str() : "-");
}

void onLink(vyn::most::LinkState s, void*) { printf("LINK %s\n", vyn::most::linkStateName(s)); }

void onMark(const vyn::most::View& v, void*) {
  vyn::most::Stats s = g_client->stats();
  printf("MARK %u msgs=%u normal=%u seg=%u txstatus=%u noinfo=%u routed=%u nonnormal=%u "
         "joined=%u lost=%u bad=%u\n",
         v.tag, s.messages, s.normal, s.segmented, s.txstatus, s.noinfo, s.routed,
         s.nonNormalOnRoutes, s.joined, s.segLost, s.bad);
}

int field(const std::string& s) {
  return s == "-1" ? -1 : static_cast<int>(strtol(s.c_str(), nullptr, 16));
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* name = "most_driver";
  int routes = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool ok = true;
    if (a == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (a == "--route" && i + 1 < argc) {
      std::string r = argv[++i];
      for (char& c : r)
        if (c == ':') c = ' ';
      std::istringstream in(r);
      std::string fb, inst, fkt, op;
      in >> fb >> inst >> fkt >> op;
      ok = g_client->addRoute(static_cast<uint8_t>(field(fb)), field(inst), field(fkt), field(op),
                             &onRoute, reinterpret_cast<void*>(static_cast<intptr_t>(routes++)));
    } else if (a == "--tap") {
      ok = g_client->setTap(&onTap, nullptr);
    } else if (a == "--infotap") {
      ok = g_client->setInfoTap(&onInfo, nullptr);
    } else if (a == "--key" && i + 1 < argc) {
      ok = g_client->addDevCtrl(static_cast<uint16_t>(strtoul(argv[++i], nullptr, 16)));
    } else if (a == "--listener") {
      ok = g_client->addLinkListener(&onLink, nullptr);
    } else if (a == "--rawlog") {
      g_client->setRawLog(true);
    } else if (a == "--mark") {
      ok = g_client->addRoute(0xEE, -1, -1, -1, &onMark, nullptr);
    } else {
      fprintf(stderr, "most_driver: bad argument %s\n", a.c_str());
      _exit(2);
    }
    if (!ok) printf("DRIVER refused %s\n", a.c_str());
  }
  bool started = g_client->start(name);
  printf("DRIVER start -> %s\n", started ? "true" : "false");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (!g_client && cmd != "exit") {
      printf("DRIVER no client\n");
    } else if (cmd == "send") {
      std::string tx, va, vb, target, source, fb, inst, fkt, op, tag, data;
      in >> tx >> va >> vb >> target >> source >> fb >> inst >> fkt >> op >> tag >> data;
      vyn::most::Msg m;
      m.tx = static_cast<uint32_t>(strtoul(tx.c_str(), nullptr, 10));
      m.varA = static_cast<uint32_t>(strtoul(va.c_str(), nullptr, 10));
      m.varB = static_cast<uint32_t>(strtoul(vb.c_str(), nullptr, 10));
      m.target = static_cast<uint16_t>(strtoul(target.c_str(), nullptr, 16));
      m.source = static_cast<uint16_t>(strtoul(source.c_str(), nullptr, 16));
      m.fblock = static_cast<uint8_t>(strtoul(fb.c_str(), nullptr, 16));
      m.inst = static_cast<uint8_t>(strtoul(inst.c_str(), nullptr, 16));
      m.fkt = static_cast<uint16_t>(strtoul(fkt.c_str(), nullptr, 16));
      m.op = static_cast<uint8_t>(strtoul(op.c_str(), nullptr, 16));
      m.tag = static_cast<uint32_t>(strtoul(tag.c_str(), nullptr, 10));
      if (data != "-") {
        for (size_t i = 0; i + 1 < data.size(); i += 2)
          m.payload.push_back(static_cast<uint8_t>(strtoul(data.substr(i, 2).c_str(), nullptr, 16)));
      }
      bool ok = g_client->send(m);
      printf("DRIVER send -> %s\n", ok ? "true" : "false");
    } else if (cmd == "health") {
      g_client->logHealth();
      printf("DRIVER health done\n");
    } else if (cmd == "state") {
      printf("DRIVER state %s device 0x%04X\n", vyn::most::linkStateName(g_client->state()),
             g_client->deviceId());
    } else if (cmd == "destroy") {
      g_destroying = true;
      delete g_client;
      g_client = nullptr;
      printf("DRIVER destroyed\n");
    } else if (cmd == "exit") {
      break;
    }
  }
  fflush(stdout);
  _exit(0);
}
