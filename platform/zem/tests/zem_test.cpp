// The framework library: the layout the plug-ins rely on and the PluginApp handing each call on.
#include <gtest/gtest.h>

#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "zem.h"

namespace {

// Drives a PluginApp against Recorder, a dispatcher that turns most calls into a line of text and
// keeps the pointer of the app that ended. Calls enter through PluginApp's public methods and the
// collected lines are compared as one list, so order and arguments are checked together. Task
// counts its runs, which shows whether a raw vtable slot really reaches run(). The last test
// covers BasicString alone.
struct Task : zem::Runnable {
  int runs = 0;
  void run() override { ++runs; }
};

// GCC's pointer to a virtual member holds 1 + the byte offset of its slot in the vtable.
TEST(Zem, RunnableSlotsAreDestructorsThenRun) {
  void (zem::Runnable::*pm)() = &zem::Runnable::run;
  ptrdiff_t raw[2];
  static_assert(sizeof pm == sizeof raw, "two words");
  memcpy(raw, &pm, sizeof raw);
  // With 4-byte pointers this is 1 + 2 * 4 = 9: the two destructors fill bytes 0 to 7 and run()
  // starts at byte 8.
  EXPECT_EQ(raw[0], static_cast<ptrdiff_t>(1 + 2 * sizeof(void*)));
  // The slot really holds run(): call it through the table.
  Task t;
  void** vtable = *reinterpret_cast<void***>(static_cast<zem::Runnable*>(&t));
  // A slot is a plain code address, so the object has to be passed by hand as the hidden first
  // argument.
  reinterpret_cast<void (*)(zem::Runnable*)>(vtable[2])(&t);
  EXPECT_EQ(t.runs, 1);
}

struct Recorder : zem::IDispatcher {
  std::vector<std::string> calls;
  zem::PluginApp* ended = nullptr;
  void post(zem::Runnable* t, unsigned ms) override {
    calls.push_back("post " + std::to_string(ms) + (t ? "" : " null"));
  }
  void addHandler(zem::PluginApp*, unsigned id, unsigned kind, const zem::PageHandler& h) override {
    // The handler is called at once with a true parcel, so the recorded line also proves that its
    // object and function arrived intact.
    zem::Parcel p(true);
    calls.push_back("handler " + std::to_string(id) + " " + std::to_string(kind) + " " +
                    (h.function(h.object, p) ? "true" : "false"));
  }
  void triggerEvent(zem::PluginApp*, unsigned id, const zem::Parcel* a) override {
    bool v = false;
    calls.push_back("event " + std::to_string(id) +
                    (a ? (a->readBool(v) ? (v ? " true" : " false") : " empty") : ""));
  }
  void updateModel(zem::PluginApp*, unsigned id, const char* text) override {
    calls.push_back("model " + std::to_string(id) + " '" + text + "'");
  }
  void updateModel(zem::PluginApp*, unsigned id, const zem::TextID& t) override {
    calls.push_back("model " + std::to_string(id) + " #" + std::to_string(t.id()));
  }
  void cdsSubscribe(zem::PluginApp*, const char* name, unsigned id, const zem::CdsHandler&) override {
    calls.push_back(std::string("subscribe ") + name + " " + std::to_string(id));
  }
  void cdsGet(zem::PluginApp*, const char* name, const zem::CdsHandler&) override {
    calls.push_back(std::string("get ") + name);
  }
  void appEnded(zem::PluginApp* app) override { ended = app; }
};

// Returns true only for a true bool together with a null object, so "handler 10 1 true" fails if
// either gets lost.
bool handled(void* object, const zem::Parcel& p) {
  bool v = false;
  return p.readBool(v) && v && object == nullptr;
}

TEST(Zem, PluginAppHandsEveryCallToItsDispatcher) {
  Recorder d;
  zem::Bundle b;
  alignas(8) static unsigned char block[zem::PluginApp::kBlockSize];
  auto* app = new (block) zem::PluginApp(d, "Corvane", b, b);
  EXPECT_STREQ(app->name(), "Corvane");
  Task t;
  app->post(&t, 500);
  app->addHandler(10, zem::PluginApp::kFocus, zem::PageHandler{nullptr, handled});
  app->triggerEvent(53);
  app->triggerEvent(55, zem::Parcel(true));
  app->triggerEvent(56, zem::Parcel());
  app->updateModel(28, "text");
  // Null has to arrive as "", because Recorder appends the text to a std::string.
  app->updateModel(28, static_cast<const char*>(nullptr));
  app->updateModel(4, zem::TextID(8));
  zem::BasicString<char> name("driving.gear");
  app->cdsAddPropertyChangedEventHandler(name, 2, zem::CdsHandler{nullptr, nullptr});
  app->cdsGetPropertyAsync(name, zem::CdsHandler{nullptr, nullptr});
  std::vector<std::string> want = {"post 500",         "handler 10 1 true",
                                   "event 53",         "event 55 true",
                                   "event 56 empty",   "model 28 'text'",
                                   "model 28 ''",      "model 4 #8",
                                   "subscribe driving.gear 2", "get driving.gear"};
  EXPECT_EQ(d.calls, want);
  // The object was built by placement new in a static block, so its destructor is called by hand
  // and nothing is freed.
  app->~PluginApp();
  EXPECT_EQ(d.ended, app);
}

TEST(Zem, StringsCopyAndEndWithZero) {
  const unsigned short u[] = {'"', 'a', 0x20ac, 0};
  zem::BasicString<unsigned short> s(u);
  // Size counts 16-bit units without the final zero: the quote, 'a' and 0x20ac make 3.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s.c_str()[2], 0x20ac);
  EXPECT_EQ(s.c_str()[3], 0);
  zem::BasicString<unsigned short> c = s;
  zem::BasicString<unsigned short> e;
  e = c;
  EXPECT_EQ(e.size(), 3u);
  zem::BasicString<char> n(static_cast<const char*>(nullptr));
  EXPECT_STREQ(n.c_str(), "");
}

}  // namespace
