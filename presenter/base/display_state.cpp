/*
 * One atomic flag, zero at start, so any thread can ask without locking.
 */
#include "display_state.h"

#include <stdint.h>

#include <atomic>

namespace {
std::atomic<int32_t> g_exists{0};
}  // namespace

bool display_exists() { return g_exists != 0; }
void display_mark_closed() { g_exists = 0; }
void display_mark_open() { g_exists = 1; }
