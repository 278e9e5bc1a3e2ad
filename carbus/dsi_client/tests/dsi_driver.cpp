// Test equipment: opens DsiClients as a program would and runs commands from standard input.
//   dsi_driver [--opens N] [--quiet] [--stay]
// With --stay it keeps running after the end of its input (until a signal ends it).
// Commands: "send <request id> <hex|->", "sub <id>", "open" (client 0 again), "exit".
// Prints "DRIVER ..." lines for the results and the callbacks.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dsi_client.h"

namespace {

vyn::DsiClient g_clients[8];

int indexOf(vyn::DsiClient* d) { return static_cast<int>(d - g_clients); }

void onAttach(vyn::DsiClient* d, void*) { printf("DRIVER attach %d\n", indexOf(d)); }
void onDetach(vyn::DsiClient* d, void*) { printf("DRIVER detach %d\n", indexOf(d)); }
void onData(vyn::DsiClient* d, uint32_t type, uint32_t id, uint32_t seq, const uint8_t*,
            uint32_t len, void*) {
  printf("DRIVER data %d type=0x%x id=0x%x seq=%u len=%u\n", indexOf(d), type, id, seq, len);
}

bool unhex(const std::string& s, std::vector<uint8_t>* out) {
  out->clear();
  if (s == "-") return true;
  if (s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) out->push_back(static_cast<uint8_t>(strtoul(s.substr(i, 2).c_str(), nullptr, 16)));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int opens = 1;
  bool quiet = false;
  bool stay = false;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--opens") && i + 1 < argc) {
      opens = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--quiet")) {
      quiet = true;
    } else if (!strcmp(argv[i], "--stay")) {
      stay = true;
    }
  }
  if (opens < 0 || opens > 8) opens = 8;
  for (int i = 0; i < opens; ++i) {
    g_clients[i].quiet = quiet;
    g_clients[i].setCallbacks(&onAttach, &onData, nullptr);
    g_clients[i].detachFn = &onDetach;
    bool ok = g_clients[i].open("DSYSMOSTServer", "MOSTSubSystemIntel", 4, 4);
    printf("DRIVER open %d -> %s\n", i, ok ? "true" : "false");
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "send") {
      std::string id, data;
      std::vector<uint8_t> bytes;
      in >> id >> data;
      unhex(data, &bytes);
      bool ok = g_clients[0].sendRequest(static_cast<uint32_t>(strtoul(id.c_str(), nullptr, 0)), bytes);
      printf("DRIVER send -> %s\n", ok ? "true" : "false");
    } else if (cmd == "sub") {
      std::string id;
      in >> id;
      bool ok = g_clients[0].setNotification(static_cast<uint32_t>(strtoul(id.c_str(), nullptr, 0)));
      printf("DRIVER sub -> %s\n", ok ? "true" : "false");
    } else if (cmd == "open") {
      bool ok = g_clients[0].open("DSYSMOSTServer", "MOSTSubSystemIntel", 4, 4);
      printf("DRIVER open 0 -> %s\n", ok ? "true" : "false");
    } else if (cmd == "exit") {
      break;
    }
  }
  fflush(stdout);
  while (stay && std::cin.eof()) pause();
  _exit(0);
}
