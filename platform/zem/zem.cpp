// The stand-in framework library: strings, parcels and the PluginApp that hands every call to the
// dispatcher it was built with.
#include "zem.h"

#include <stdlib.h>
#include <string.h>

namespace zem {

// Gives each BasicString a heap buffer of its own, with the constructors and copy assignment all
// going through assign. PluginApp stores only the dispatcher's address, so the dispatcher must
// outlive it: even the destructor calls it. Apart from post, the forwarding methods add the app's
// own pointer to the call.
template <class C>
BasicString<C>::BasicString() : data_(nullptr), size_(0) {
  assign(nullptr, 0);
}

template <class C>
BasicString<C>::BasicString(const C* text) : data_(nullptr), size_(0) {
  size_t n = 0;
  if (text)
    while (text[n] != 0) ++n;
  assign(text, n);
}

template <class C>
BasicString<C>::BasicString(const BasicString& other) : data_(nullptr), size_(0) {
  assign(other.data_, other.size_);
}

template <class C>
BasicString<C>& BasicString<C>::operator=(const BasicString& other) {
  if (this != &other) {
    C* old = data_;
    // assign frees data_ itself, so without this null the old buffer would be freed twice.
    data_ = nullptr;
    assign(other.data_, other.size_);
    free(old);
  }
  return *this;
}

template <class C>
BasicString<C>::~BasicString() {
  free(data_);
}

// Allocates room for n units and a zero: 3 units of unsigned short take (3 + 1) * 2 = 8 bytes. The
// text must not lie in the current buffer, which is freed first.
template <class C>
void BasicString<C>::assign(const C* text, size_t n) {
  free(data_);
  data_ = static_cast<C*>(malloc((n + 1) * sizeof(C)));
  size_ = 0;
  if (!data_) return;
  if (n > 0) memcpy(data_, text, n * sizeof(C));
  data_[n] = 0;
  size_ = n;
}

// The member bodies are visible only here, so another character type needs its own line or it
// won't link.
template class BasicString<char>;
template class BasicString<unsigned short>;

Parcel::Parcel() : hasBool_(0), value_(0) {}
Parcel::Parcel(bool value) : hasBool_(1), value_(value ? 1 : 0) {}

bool Parcel::readBool(bool& value) const {
  if (!hasBool_) return false;
  value = value_ != 0;
  return true;
}

Runnable::~Runnable() = default;
IDispatcher::~IDispatcher() = default;
IPluginApp::~IPluginApp() = default;

PluginApp::PluginApp(IDispatcher& dispatcher, BasicString<char> name, const Bundle&, const Bundle&)
    : dispatcher_(&dispatcher), name_(name) {}

// name_ still exists while appEnded runs, so the dispatcher can read name() there.
PluginApp::~PluginApp() { dispatcher_->appEnded(this); }

void PluginApp::post(Runnable* task, unsigned ms) {
  if (task) dispatcher_->post(task, ms);
}

void PluginApp::addHandler(unsigned id, unsigned kind, const PageHandler& handler) {
  dispatcher_->addHandler(this, id, kind, handler);
}

// The null argument keeps "no argument" apart from a parcel that holds no bool.
void PluginApp::triggerEvent(unsigned id) { dispatcher_->triggerEvent(this, id, nullptr); }

void PluginApp::triggerEvent(unsigned id, const Parcel& argument) {
  dispatcher_->triggerEvent(this, id, &argument);
}

void PluginApp::updateModel(unsigned id, const char* text) {
  dispatcher_->updateModel(this, id, text ? text : "");
}

void PluginApp::updateModel(unsigned id, const TextID& text) {
  dispatcher_->updateModel(this, id, text);
}

void PluginApp::cdsAddPropertyChangedEventHandler(BasicString<char>& name, unsigned id,
                                                  const CdsHandler& h) {
  // The text pointer belongs to the caller's string and is good only as long as that string is
  // unchanged.
  dispatcher_->cdsSubscribe(this, name.c_str(), id, h);
}

void PluginApp::cdsGetPropertyAsync(BasicString<char>& name, const CdsHandler& h) {
  dispatcher_->cdsGet(this, name.c_str(), h);
}

}  // namespace zem
