// Entry of the Android Auto program vyn_aa_native: command line, checks before any USB traffic,
// accessory query and switch, the version exchange of the diagnostic modes, the stored-ClientHello
// inspection, the self-test, alarms and exit statuses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "usb_transfer.h"

namespace vyn::aa_entry {

// Bus or device argument: non-empty decimal digits, no overflow, 0..127; -1 when invalid.
int number(const char* text);

// VersionResponse check; prints "AA_VERSION_RESPONSE ..." when `print` and the frame is
// well-formed.
bool version_response(const uint8_t* frame, size_t n, bool print);

constexpr size_t kHelloMax = 4096;
// Stored ClientHello: one TLS 1.2 ClientHello record filling the bytes exactly.
bool valid_hello(const uint8_t* hello, size_t n);
// Reads at most 4096 bytes of `path`; false when it is longer, unreadable or missing.
bool load_hello(const char* path, uint8_t* hello, size_t* n);

// The parser and completion-wait self-test: 0 when every step passed (after its line), else 1.
int selftest();

// Work that other modules of the program provide, reached through the mode dispatch. A null
// entry means the mode's module is not linked into this build (see aa_mode_hooks.cpp).
struct ModeHooks {
  // TLS and discovery probe: vyn_tls_probe_init, vyn_tls_probe_free, vyn_tls_probe_run.
  bool (*tls_probe_init)();
  void (*tls_probe_free)();
  int (*tls_probe_run)(vyn_transfer_fn transfer, void* context, bool discover);
  // Session runner: vyn_video_capture_run.
  int (*capture_run)(vyn_transfer_fn transfer, void* context, const char* prefix);
};
extern const ModeHooks kModeHooks;

// The whole program: returns the exit status (some paths end the process themselves).
int run(int argc, char** argv, const ModeHooks& hooks = kModeHooks);

}  // namespace vyn::aa_entry
