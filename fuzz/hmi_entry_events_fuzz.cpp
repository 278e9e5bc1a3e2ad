// The entry plug-in's HMI events as the HMI's dispatcher delivers them: the focus and visibility
// parcels of its pages (the entry page, the two mode pages, the restart page, the eight hold
// pages; a parcel with or without its bool), the car data values it subscribes (sensors.PDCStatus,
// driving.gear, UTF-16 texts), and the tasks it posts, run in the order posted.
//
// The plug-in is created once through its entry table. The input is a list of operations, each
// led by a byte: % 3 == 0 a page event (next byte: the handler, in the order registered; next:
// bit 0 the parcel holds a bool, bit 1 its value), 1 a car data value (next byte: the handler and
// the length in UTF-16 units, bits 0-1 and 2-7; then the units, two bytes each), 2 the next queued
// tasks (next byte: how many, at most 15). The plug-in's files lie under /fs/ram3 and its install
// folder; the target refuses to run where that folder exists (a real head unit's).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "zem.h"

extern "C" const zem::PluginAppInfo pluginAppInfo;

namespace {

struct Dispatcher : zem::IDispatcher {
  struct Page {
    unsigned id, kind;
    zem::PageHandler handler;
  };
  std::vector<Page> pages;
  std::vector<zem::CdsHandler> cds;
  std::deque<zem::Runnable*> tasks;
  void post(zem::Runnable* task, unsigned) override { tasks.push_back(task); }
  void addHandler(zem::PluginApp*, unsigned id, unsigned kind, const zem::PageHandler& h) override {
    pages.push_back({id, kind, h});
  }
  void triggerEvent(zem::PluginApp*, unsigned, const zem::Parcel*) override {}
  void updateModel(zem::PluginApp*, unsigned, const char*) override {}
  void updateModel(zem::PluginApp*, unsigned, const zem::TextID&) override {}
  void cdsSubscribe(zem::PluginApp*, const char*, unsigned, const zem::CdsHandler& h) override {
    cds.push_back(h);
  }
  void cdsGet(zem::PluginApp*, const char*, const zem::CdsHandler& h) override { cds.push_back(h); }
  void appEnded(zem::PluginApp*) override {
    pages.clear();
    cds.clear();
    tasks.clear();
  }
};

zem::PluginApp* g_app = nullptr;

// The plug-in's start-up thread is joined by its destroy: at the end of the process too.
void destroyAtExit() { pluginAppInfo.destroy(g_app); }

Dispatcher& dispatcher() {
  static Dispatcher* d = [] {
    if (access("/var/opt/hmi/data/rw/CorvaneRT", F_OK) == 0) {
      fprintf(stderr, "hmi_entry_events_fuzz: the plug-in's install folder exists here\n");
      abort();
    }
    auto* made = new Dispatcher();
    zem::Bundle a, b;
    g_app = pluginAppInfo.create(*made, "Corvane", a, b);
    if (g_app == nullptr) abort();
    atexit(destroyAtExit);
    return made;
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Dispatcher& d = dispatcher();
  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint8_t op = data[pos] % 3;
    const uint8_t arg = data[pos + 1];
    pos += 2;
    if (op == 0) {
      if (d.pages.empty() || pos >= size) break;
      const Dispatcher::Page& p = d.pages[arg % d.pages.size()];
      const uint8_t bits = data[pos++];
      const zem::Parcel parcel = (bits & 1) ? zem::Parcel((bits & 2) != 0) : zem::Parcel();
      p.handler.function(p.handler.object, parcel);
    } else if (op == 1) {
      if (d.cds.empty()) continue;
      const zem::CdsHandler h = d.cds[(arg & 3) % d.cds.size()];
      std::vector<unsigned short> units;
      for (size_t n = arg >> 2; n > 0 && pos + 2 <= size; --n, pos += 2)
        units.push_back(static_cast<unsigned short>(data[pos] << 8 | data[pos + 1]));
      units.push_back(0);
      h.function(h.object, zem::BasicString<unsigned short>(units.data()));
    } else {
      for (int n = arg % 16; n > 0 && !d.tasks.empty(); --n) {
        zem::Runnable* t = d.tasks.front();
        d.tasks.pop_front();
        t->run();
      }
    }
  }
  return 0;
}
