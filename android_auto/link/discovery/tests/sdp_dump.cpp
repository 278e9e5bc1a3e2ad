// Test tool: prints the process's car configuration and the service-discovery response body the
// as the sender composes it, so tests can run the whole chain in the head unit's file system.
//   output: key=value lines, then "sdp=<hex>"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <thread>
#include <vector>

#include "car_config.h"
#include "sdp.h"
#include "vyn_log.h"

int main() {
  vyn_log_line_buffered();
  // Several first calls at once still load the configuration once.
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([] { vyn::carConfig(); });
  const vyn::CarConfig& c = vyn::carConfig();
  for (auto& t : callers) t.join();
  printf("width=%d\nheight=%d\nkind=%d\niniWidth=%d\niniHeight=%d\ndisplayWidth=%d\n"
         "displayHeight=%d\nknown=%d\niniPath=%s\nmanufacturer=%s\nmodel=%s\ncoded=%s\nlogo=%s\n"
         "sizeSource=%s\nkindSource=%s\n",
         c.width, c.height, c.kind, c.iniWidth, c.iniHeight, c.displayWidth, c.displayHeight,
         c.known ? 1 : 0, c.iniPath.c_str(), c.manufacturer.c_str(), c.model.c_str(),
         c.coded.c_str(), c.logo.c_str(), c.sizeSource, c.kindSource);

  vyn::SdrIdentity id;
  id.loadEnv();
  const std::vector<uint8_t> body =
      vyn::composeServiceDiscovery(vyn::sdrIdentityWanted() ? &id : nullptr, c);
  printf("sdp=");
  for (uint8_t b : body) printf("%02x", b);
  printf("\n");
  return 0;
}
