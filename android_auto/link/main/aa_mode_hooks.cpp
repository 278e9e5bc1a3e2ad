// Modules that the mode dispatch of vyn_aa_native reaches. Each entry is filled in when its module
// is linked into the program (add its library to vyn_aa_native in this folder's CMakeLists.txt):
//   tls_probe_init / tls_probe_free / tls_probe_run  the TLS and discovery probe
//                                                    (--tls-preflight, --tls-handshake, --discover)
//   capture_run                                      the session runner (--capture-video)
#include "aa_entry.h"
#include "session_runner.h"
#include "tls_probe.h"

namespace vyn::aa_entry {

const ModeHooks kModeHooks = {
    /* tls_probe_init */ vyn_tls_probe_init,
    /* tls_probe_free */ vyn_tls_probe_free,
    /* tls_probe_run */ vyn_tls_probe_run,
    /* capture_run */ vyn::capture_run_usb,
};

}  // namespace vyn::aa_entry
