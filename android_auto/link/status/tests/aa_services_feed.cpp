// Test tool: feeds navigation and media-status messages to the exports as the session thread does,
// so tests can run them against the head unit's real paths inside the sandbox.
//
// One command per line on standard input:
//   nav <id-hex> [payload-hex]     nav_status(id, payload)
//   media <message-hex>            the media-status channel's handler (message with its id)
//   rm <path> | mkdir <path> | rmdir <path> | mkfifo <path>
// Standard output carries the exports' own log lines.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "media_status.h"
#include "nav_status.h"
#include "vyn_log.h"

namespace {

bool unhex(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v;
    if (std::sscanf(text.c_str() + i, "%2x", &v) != 1) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace

int main() {
  vyn_log_line_buffered();
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd >> a >> b;
    std::vector<uint8_t> bytes;
    if (cmd == "nav") {
      unsigned id = static_cast<unsigned>(std::stoul(a, nullptr, 16));
      if (!unhex(b, &bytes)) return 2;
      vyn::nav_status(static_cast<uint16_t>(id), bytes.empty() ? nullptr : bytes.data(),
                      static_cast<uint32_t>(bytes.size()), nullptr);
    } else if (cmd == "media") {
      if (!unhex(a, &bytes)) return 2;
      vyn::mediaStatusMessage(bytes.data(), bytes.size());
    } else if (cmd == "rm") {
      unlink(a.c_str());
    } else if (cmd == "mkdir") {
      mkdir(a.c_str(), 0755);
    } else if (cmd == "mkfifo") {
      mkfifo(a.c_str(), 0644);
    } else if (cmd == "rmdir") {
      rmdir(a.c_str());
    } else if (!cmd.empty()) {
      std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
      return 2;
    }
  }
  return 0;
}
