// The HMI framework as the plug-ins see it (namespace zem): the descriptor a plug-in exports, the
// framework object it builds in a 4096-byte block, and the few calls it makes on that object.
//
// Our own declarations. What the plug-ins rely on is fixed and guarded below: the descriptor is five
// words, a Delegate two, a PluginApp fits its 4096-byte block, and a Runnable's virtual slots are,
// in order, the destructor, the deleting destructor and run().
//
// Every call of a PluginApp is handed to the IDispatcher it was built with (the HMI process's own
// dispatcher); everything a plug-in is called back with (handlers, delegates, posted tasks) runs on
// that dispatcher's thread, one at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zem {

class Parcel;

// A zero-terminated text owned by the string. Empty when built from null or when memory is short.
template <class C>
class BasicString {
 public:
  BasicString();
  BasicString(const C* text);  // NOLINT: the framework converts implicitly
  BasicString(const BasicString& other);
  BasicString& operator=(const BasicString& other);
  ~BasicString();
  const C* c_str() const { return data_; }
  size_t size() const { return size_; }

 private:
  void assign(const C* text, size_t n);
  C* data_;
  size_t size_;
};

// A handler or a value callback: {object, function(object, argument)}; the function returns true
// when it handled the call.
template <class R, class A>
struct Delegate {
  void* object;
  R (*function)(void* object, A argument);
};

// The argument of a page event (one bool) or of a fired event.
class Parcel {
 public:
  Parcel();
  explicit Parcel(bool value);
  // False when the parcel holds no bool (the value is then left as it was).
  bool readBool(bool& value) const;
  bool hasBool() const { return hasBool_ != 0; }

 private:
  uint8_t hasBool_;
  uint8_t value_;
};

// A text identifier of the HMI description (its meaning is the description's).
class TextID {
 public:
  explicit TextID(unsigned id) : id_(id) {}
  unsigned id() const { return id_; }

 private:
  unsigned id_;
};

// Start-up parameters the framework hands to create (opaque to the plug-ins).
class Bundle {
 public:
  Bundle() : reserved_(nullptr) {}

 private:
  [[maybe_unused]] void* reserved_;  // the framework's own, kept for its size
};

// A task: run() is called once on the dispatcher thread after the delay it was posted with.
class Runnable {
 public:
  virtual ~Runnable();
  virtual void run() = 0;
};

using PageHandler = Delegate<bool, const Parcel&>;
using CdsHandler = Delegate<bool, const BasicString<unsigned short>&>;

class PluginApp;

// The HMI process's dispatcher; one per plug-in (it knows which plug-in calls).
class IDispatcher {
 public:
  virtual ~IDispatcher();
  virtual void post(Runnable* task, unsigned ms) = 0;
  virtual void addHandler(PluginApp* app, unsigned id, unsigned kind, const PageHandler& h) = 0;
  virtual void triggerEvent(PluginApp* app, unsigned id, const Parcel* argument) = 0;
  virtual void updateModel(PluginApp* app, unsigned id, const char* text) = 0;
  virtual void updateModel(PluginApp* app, unsigned id, const TextID& text) = 0;
  virtual void cdsSubscribe(PluginApp* app, const char* name, unsigned id, const CdsHandler& h) = 0;
  virtual void cdsGet(PluginApp* app, const char* name, const CdsHandler& h) = 0;
  // The PluginApp is being ended: its handlers and subscriptions are dropped.
  virtual void appEnded(PluginApp* app) = 0;
};

class IPluginApp {
 public:
  virtual ~IPluginApp();
};

// The framework object of one plug-in. The plug-in allocates a kBlockSize block and constructs it
// there; destroy runs ~PluginApp and frees the block.
class PluginApp : public IPluginApp {
 public:
  static constexpr size_t kBlockSize = 4096;
  static constexpr unsigned kFocus = 1;
  static constexpr unsigned kVisibility = 11;

  PluginApp(IDispatcher& dispatcher, BasicString<char> name, const Bundle& a, const Bundle& b);
  ~PluginApp() override;
  PluginApp(const PluginApp&) = delete;
  PluginApp& operator=(const PluginApp&) = delete;

  void post(Runnable* task, unsigned ms);
  void addHandler(unsigned id, unsigned kind, const PageHandler& handler);
  void triggerEvent(unsigned id);
  void triggerEvent(unsigned id, const Parcel& argument);
  void updateModel(unsigned id, const char* text);
  void updateModel(unsigned id, const TextID& text);
  void cdsAddPropertyChangedEventHandler(BasicString<char>& name, unsigned id, const CdsHandler& h);
  void cdsGetPropertyAsync(BasicString<char>& name, const CdsHandler& h);

  const char* name() const { return name_.c_str(); }

 private:
  IDispatcher* dispatcher_;
  BasicString<char> name_;
};

using CreateFn = PluginApp* (*)(IDispatcher&, const char*, const Bundle&, const Bundle&);
using DestroyFn = void (*)(IPluginApp*);

// The descriptor every plug-in exports as `pluginAppInfo`.
struct PluginAppInfo {
  uint32_t version;
  const char* name;
  const char* vendor;
  CreateFn create;
  DestroyFn destroy;
};

static_assert(sizeof(void*) == 4, "the head unit's ABI is 32-bit");
static_assert(sizeof(PluginAppInfo) == 5 * sizeof(void*), "descriptor of five words");
static_assert(offsetof(PluginAppInfo, version) == 0 && offsetof(PluginAppInfo, name) == 4 &&
                  offsetof(PluginAppInfo, vendor) == 8 && offsetof(PluginAppInfo, create) == 12 &&
                  offsetof(PluginAppInfo, destroy) == 16,
              "descriptor layout");
static_assert(sizeof(PageHandler) == 2 * sizeof(void*) && offsetof(PageHandler, object) == 0 &&
                  offsetof(PageHandler, function) == sizeof(void*),
              "Delegate of two words");
static_assert(sizeof(CdsHandler) == 2 * sizeof(void*), "Delegate of two words");
static_assert(sizeof(PluginApp) <= PluginApp::kBlockSize, "PluginApp within its block");

}  // namespace zem
