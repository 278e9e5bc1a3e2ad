// A plug-in for the host's own tests: it owns pages 10, 13 to 20 and 40 (handlers that only
// return true; the host records the calls), fires the event whose number arrives as the car-data
// value "probe.fire" ("ID" or "ID true" for a bool argument), and for "probe.post" ("MS") posts a
// task that notes its run in the model 1 (or, once destroyed, in "/fs/ram3/probe-ran-MS").
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>

#include "zem.h"

namespace {

zem::PluginApp* g_app = nullptr;

std::string ascii(const zem::BasicString<unsigned short>& v) {
  std::string s;
  for (const unsigned short* p = v.c_str(); p && *p; ++p) s += *p < 128 ? static_cast<char>(*p) : '?';
  return s;
}

struct Noted : zem::Runnable {
  unsigned ms;
  explicit Noted(unsigned m) : ms(m) {}
  void run() override {
    std::string text = "ran " + std::to_string(ms);
    if (g_app) {
      g_app->updateModel(1, text.c_str());
    } else {
      int fd = open(("/fs/ram3/probe-ran-" + std::to_string(ms)).c_str(),
                    O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
    delete this;
  }
};

bool page(void*, const zem::Parcel&) { return true; }

bool fire(void*, const zem::BasicString<unsigned short>& v) {
  std::string s = ascii(v);
  unsigned id = static_cast<unsigned>(strtoul(s.c_str(), nullptr, 10));
  if (!g_app) return true;
  if (s.find(" true") != std::string::npos) g_app->triggerEvent(id, zem::Parcel(true));
  else g_app->triggerEvent(id);
  return true;
}

bool post(void*, const zem::BasicString<unsigned short>& v) {
  unsigned ms = static_cast<unsigned>(strtoul(ascii(v).c_str(), nullptr, 10));
  if (g_app) g_app->post(new Noted(ms), ms);
  return true;
}

zem::PluginApp* create(zem::IDispatcher& d, const char* name, const zem::Bundle& a, const zem::Bundle& b) {
  if (g_app) return nullptr;
  void* block = malloc(zem::PluginApp::kBlockSize);
  g_app = new (block) zem::PluginApp(d, name, a, b);
  const unsigned pages[] = {10, 13, 14, 15, 16, 17, 18, 19, 20, 40};
  for (unsigned p : pages) {
    g_app->addHandler(p, zem::PluginApp::kFocus, zem::PageHandler{nullptr, page});
    g_app->addHandler(p, zem::PluginApp::kVisibility, zem::PageHandler{nullptr, page});
  }
  zem::BasicString<char> f("probe.fire"), p("probe.post");
  g_app->cdsAddPropertyChangedEventHandler(f, 1, zem::CdsHandler{nullptr, fire});
  g_app->cdsAddPropertyChangedEventHandler(p, 2, zem::CdsHandler{nullptr, post});
  return g_app;
}

void destroy(zem::IPluginApp*) {
  if (!g_app) return;
  zem::PluginApp* app = g_app;
  g_app = nullptr;
  app->~PluginApp();
  free(app);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const zem::PluginAppInfo pluginAppInfo = {
    1, "Probe", "test", create, destroy};
