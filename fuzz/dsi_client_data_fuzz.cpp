// The DSI client's data path: a message object as the DSI library hands it to the client's data
// slot (type, id, sequence, length and data pointer at the library's offsets), received by a
// client opened on the DSI library stand-in (no server: its connection thread keeps trying),
// dumped and passed to the owner's data callback, which reads every byte it is given.
// Input: type (4) | id (4) | sequence (4) | quiet (1) | data (the rest). The length field is the
// data's own; a message without data carries a null pointer and a length of 0.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "dsi_client.h"
#include "dsi_layout.h"

namespace {

uint32_t g_sink = 0;

void onData(vyn::DsiClient*, uint32_t type, uint32_t id, uint32_t seq, const uint8_t* data,
            uint32_t length, void*) {
  for (uint32_t i = 0; i < length; ++i) g_sink += data[i];
  g_sink += type + id + seq;
}

vyn::DsiClient* client() {
  static vyn::DsiClient* c = [] {
    char dir[] = "/tmp/vyn-dsi-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    setenv("SIM_DIR", dir, 1);
    setenv("VYN_DSI_LIB", VYN_DSI_LIB_PATH, 1);
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();  // a line per message
    auto* d = new vyn::DsiClient();
    d->setCallbacks(nullptr, &onData, nullptr);
    if (!d->open("DSYSMOSTServer", "MOSTSubSystemIntel", 4, 4) || d->dsiClient == nullptr) {
      fprintf(stderr, "dsi_client_data_fuzz: no client on the stand-in library\n");
      abort();
    }
    return d;
  }();
  return c;
}

void put(std::vector<uint8_t>& m, size_t at, const void* v, size_t n) { memcpy(&m[at], v, n); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyn::DsiClient* d = client();
  if (size < 13) return 0;
  std::vector<uint8_t> message(80, 0);
  put(message, vyn::dsi_layout::kMsgTypeOffset, data, 4);
  put(message, vyn::dsi_layout::kMsgIdOffset, data + 4, 4);
  put(message, vyn::dsi_layout::kMsgSequenceOffset, data + 8, 4);
  d->quiet = data[12] & 1;
  std::vector<uint8_t> body(data + 13, data + size);  // exactly its size, for the sanitizer
  const uint8_t* p = body.empty() ? nullptr : body.data();
  const uint32_t len = static_cast<uint32_t>(body.size());
  put(message, vyn::dsi_layout::kMsgDataOffset, &p, sizeof p);
  put(message, vyn::dsi_layout::kMsgLengthOffset, &len, sizeof len);
  vyn::DsiClient::onDataTramp(d->dsiClient, message.data());
  return 0;
}
