// The bus watcher's parts: the change filter (only messages whose content differs from the last
// one with the same header), the message and registry lines, and the command line.
//
// Threads: onTap and onInfo run on the car-bus connection thread; g_mx keeps lines whole and
// guards the tables and counters. The main thread sets g_changes and g_t0 before the client
// starts and reads the counters under g_mx; setOutput and setClock are for before the traffic
// too.
//
// Limits: 8192 filter slots (later headers are always printed), 20000 printed lines, 48 data
// bytes in hexadecimal and 96 as characters per line.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <mutex>

#include "most_client.h"
#include "vyn_clock.h"

namespace vyn::mw {

constexpr uint32_t kSlots = 8192;
constexpr unsigned kMaxPrinted = 20000;

extern unsigned g_msgs;
extern unsigned g_printed;
extern unsigned g_changes;  // 1: the change filter is on
extern int64_t g_t0;  // the start, on the clock below
extern std::mutex g_mx;

// Where the message and registry lines go (null: standard output, the program's).
void setOutput(FILE* out);
// The clock of the lines' seconds since g_t0 (the monotonic clock unless set).
void setClock(vyn_clock clock);

uint32_t keyHash(const vyn::most::View& v);
uint32_t contentSum(const vyn::most::View& v);
// True when the message is to be printed (and the table updated).
bool changed(const vyn::most::View& v);

void onTap(const vyn::most::View& v, vyn::most::MsgClass cls, void* user);
void onInfo(uint32_t id, const uint8_t* data, uint32_t len, void* user);

// "0x0001".."0xFFFF" (strtoul base 0, whole text); false otherwise.
bool parseKey(const char* text, uint16_t* key);
// The watch time in seconds: 60 unless 5..600 (5..3600 with the change filter).
long watchSeconds(const char* arg, bool changes);

void reset();  // tests: the tables and counters empty, g_t0 now

}  // namespace vyn::mw
