/*
 * Hosts plug-ins the way an HMI process would and lets a test drive them. The main thread loads
 * the shared objects, creates their apps, then loops over a task heap and a UNIX socket that takes
 * text commands. Plug-in calls arrive in the Plugin object, which logs them and queues the
 * reactions, so focus moves happen after the calling code has returned. Time is real, or virtual
 * and moved by commands; plug-in threads follow it through the C functions near the end. The
 * model's globals have no lock and belong to the main thread, while the clock, the listeners and
 * the announced deadlines may be shared.
 */
#include "sim_hmi.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim_hmi_clock.h"
#include "vyn_log.h"
#include "vyn_signal.h"
#include "zem.h"

namespace {

// ---- clock ---------------------------------------------------------------------------------

bool g_virtual = false;
// Atomic because plug-in threads read it through the C functions while the main thread moves it.
std::atomic<int64_t> g_vmono{1000};
int64_t g_vwallBase = 0;  // wall ms at virtual monotonic 0
std::mutex g_listenMu;
std::vector<std::pair<void (*)(void*), void*>> g_listeners;

int64_t realMs(clockid_t c) {
  struct timespec ts;
  clock_gettime(c, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t monoMs() { return g_virtual ? g_vmono.load() : realMs(CLOCK_MONOTONIC); }
int64_t wallMs() { return g_virtual ? g_vwallBase + g_vmono.load() : realMs(CLOCK_REALTIME); }

// The clock does not go back: an earlier or equal time is ignored. The new time is stored before
// the listeners run, so a woken thread reads it. They are called with g_listenMu held; a wake
// function must therefore not call listen or unlisten, and once unlisten has returned its function
// is not called again.
void setVirtual(int64_t ms) {
  if (ms <= g_vmono.load()) return;
  g_vmono = ms;
  std::lock_guard<std::mutex> g(g_listenMu);
  for (auto& l : g_listeners) l.first(l.second);
}

// Plug-in threads announced with the deadline they wait for (virtual clock only): the clock stops
// at each deadline until the thread says it is done.
std::mutex g_expectMu;
std::condition_variable g_expectCv;
// One deadline per token; announcing the same token again replaces it.
std::map<const void*, int64_t> g_expected;
// How long (real time) a thread may take at its deadline before the host gives up on it, so that
// a plug-in that never reports back shows as a failure instead of a hang.
constexpr int64_t kExpectLimitMs = 30000;

int64_t nextExpected() {
  std::lock_guard<std::mutex> g(g_expectMu);
  // INT64_MAX means that no thread is announced, so the result can go straight into a minimum.
  int64_t next = INT64_MAX;
  for (const auto& e : g_expected) next = std::min(next, e.second);
  return next;
}

void hlog(const std::string& text);

// Waits until every announced thread whose deadline the clock has reached is done.
void settleExpected() {
  std::unique_lock<std::mutex> lock(g_expectMu);
  auto settled = [] {
    for (const auto& e : g_expected)
      if (e.second <= g_vmono.load()) return false;
    return true;
  };
  // The limit runs on the real clock, because the virtual one stands still during this wait.
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExpectLimitMs);
  if (g_expectCv.wait_until(lock, limit, settled)) return;
  // Threads that are overdue are forgotten, or each later settle would wait the full limit for
  // them again.
  for (auto it = g_expected.begin(); it != g_expected.end();)
    it = it->second <= g_vmono.load() ? g_expected.erase(it) : std::next(it);
  lock.unlock();
  hlog("a plug-in thread did not report back at its deadline");
}

// ---- log -----------------------------------------------------------------------------------

int g_logFd = -1;

void hlog(const std::string& text) {
  // The line goes out in a single write to a descriptor opened for appending, so that lines stay
  // whole. Before main opens the log, text is dropped.
  std::string line = std::to_string(monoMs()) + " " + text + "\n";
  if (g_logFd >= 0 && write(g_logFd, line.data(), line.size()) < 0) {
  }
}

// ---- the HMI model -------------------------------------------------------------------------

struct Plugin;

// One entry of the queue. Either `task` or `action` is run; a set owner keeps that plug-in's
// library loaded until the entry has run.
struct Task {
  int64_t due;
  uint64_t seq;
  Plugin* owner;          // plug-in task (run()), or null for the host's own
  zem::Runnable* task;
  std::function<void()> action;
};

struct Handler {
  unsigned page, kind;
  zem::PageHandler h;
};

struct Subscription {
  std::string name;
  unsigned id;
  zem::CdsHandler h;
};

// One loaded library with the dispatcher its app talks to. The object outlives the unloading
// (`lib` is then null) and is deleted at the end of main, because queued actions hold pointers to
// it.
struct Plugin : zem::IDispatcher {
  std::string path, name;
  void* lib = nullptr;
  const zem::PluginAppInfo* info = nullptr;
  zem::PluginApp* app = nullptr;
  bool unloadWanted = false;
  std::vector<Handler> handlers;
  std::vector<Subscription> subs;
  std::map<unsigned, std::string> models;

  void post(zem::Runnable* task, unsigned ms) override;
  void addHandler(zem::PluginApp*, unsigned id, unsigned kind, const zem::PageHandler& h) override;
  void triggerEvent(zem::PluginApp*, unsigned id, const zem::Parcel* argument) override;
  void updateModel(zem::PluginApp*, unsigned id, const char* text) override;
  void updateModel(zem::PluginApp*, unsigned id, const zem::TextID& text) override;
  void cdsSubscribe(zem::PluginApp*, const char* name, unsigned id, const zem::CdsHandler& h) override;
  void cdsGet(zem::PluginApp*, const char* name, const zem::CdsHandler& h) override;
  void appEnded(zem::PluginApp* app) override;
};

std::vector<Plugin*> g_plugins;
std::vector<Task> g_queue;  // kept as a heap on (due, seq)
uint64_t g_seq = 0;

struct PageRef {
  Plugin* p = nullptr;
  unsigned page = 0;
  bool operator<(const PageRef& o) const {
    // std::less gives a total order for unrelated pointers, which a plain < does not promise.
    return p != o.p ? std::less<Plugin*>()(p, o.p) : page < o.page;
  }
};
PageRef g_owner;  // p null: a car page has the focus
std::set<PageRef> g_visible;
// A hold event or a pushed pop-up leads to page 13 plus this level, so pages 13 to 20.
unsigned g_holdLevel = 0;
// With `after` 2 the first two uses of the event work and the third is ignored.
struct Ignore {
  bool always;
  unsigned after;
};
std::map<unsigned, Ignore> g_ignore;
bool g_ignoreAll = false;      // every hold event is ignored
bool g_sidePanel = false;      // a side panel is open: hold events move no focus
Plugin* g_popup = nullptr;     // the pop-up (55) of this plug-in waits for a push
std::map<unsigned, unsigned> g_eventUses;
std::map<std::string, std::u16string> g_cds;

// The standard heap keeps its greatest element in front, so "later" as the order puts the earliest
// task there. The sequence number keeps tasks of the same time in the order they were queued.
bool laterTask(const Task& a, const Task& b) {
  return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}

void enqueue(int64_t due, Plugin* owner, zem::Runnable* task, std::function<void()> action) {
  g_queue.push_back(Task{due, g_seq++, owner, task, std::move(action)});
  std::push_heap(g_queue.begin(), g_queue.end(), laterTask);
}

bool hasTasks(const Plugin* p) {
  for (const auto& t : g_queue)
    if (t.owner == p) return true;
  return false;
}

Plugin* byName(const std::string& name) {
  for (auto* p : g_plugins)
    if (p->name == name && p->lib) return p;
  return nullptr;
}

void callPage(const PageRef& r, unsigned kind, bool value) {
  hlog(r.p->name + (kind == zem::PluginApp::kFocus ? " focus " : " visible ") +
       std::to_string(r.page) + " " + (value ? "1" : "0"));
  // Copied: a handler may add or drop handlers.
  std::vector<Handler> hs = r.p->handlers;
  // One parcel is shared by the handlers called below.
  zem::Parcel parcel(value);
  for (const auto& h : hs)
    if (h.page == r.page && h.kind == kind && h.h.function) h.h.function(h.h.object, parcel);
}

void setVisible(const PageRef& r, bool v) {
  bool was = g_visible.count(r) != 0;
  // A page hears of its visibility when it changes, not when it is set to the same value again.
  if (was == v) return;
  if (v) g_visible.insert(r);
  else g_visible.erase(r);
  callPage(r, zem::PluginApp::kVisibility, v);
}

// Moves the focus: the old owner loses it (and its visibility unless `keepVisible`), then the new
// page (p null: a car page) gains visibility and focus.
void moveFocus(const PageRef& to, bool keepVisible) {
  PageRef old = g_owner;
  // Cleared before the callbacks, so that no page counts as owner while the old one is told. From
  // page 10 to 13 of one plug-in the calls are: focus 10 off, visible 10 off, visible 13 on, focus
  // 13 on.
  g_owner = PageRef{};
  if (old.p) {
    callPage(old, zem::PluginApp::kFocus, false);
    if (!keepVisible) setVisible(old, false);
  }
  if (!to.p) return;
  g_owner = to;
  setVisible(to, true);
  callPage(to, zem::PluginApp::kFocus, true);
}

// Forgets the plug-in's pages without telling it, since its app is going or gone.
void dropPlugin(Plugin* p) {
  if (g_owner.p == p) g_owner = PageRef{};
  if (g_popup == p) g_popup = nullptr;
  for (auto it = g_visible.begin(); it != g_visible.end();)
    it = it->p == p ? g_visible.erase(it) : std::next(it);
}

void unloadIfDone(Plugin* p) {
  // Unloading waits until the app is destroyed and no task of the plug-in is queued, because
  // dlclose would take away the code those tasks run. runOne asks again after each owned task.
  if (!p->lib || !p->unloadWanted || p->app || hasTasks(p)) return;
  dropPlugin(p);
  dlclose(p->lib);
  p->lib = nullptr;
  p->info = nullptr;
  hlog(p->name + " unloaded");
}

void Plugin::post(zem::Runnable* task, unsigned ms) {
  // Even a delay of 0 goes through the queue, so the task does not run inside this call.
  enqueue(monoMs() + ms, this, task, nullptr);
}

void Plugin::addHandler(zem::PluginApp*, unsigned id, unsigned kind, const zem::PageHandler& h) {
  handlers.push_back(Handler{id, kind, h});
  hlog(name + " handler " + std::to_string(id) + " kind " + std::to_string(kind));
}

void Plugin::triggerEvent(zem::PluginApp*, unsigned id, const zem::Parcel* argument) {
  bool v = false;
  std::string arg = argument ? (argument->readBool(v) ? (v ? " true" : " false") : " empty") : "";
  hlog(name + " event " + std::to_string(id) + arg);
  // The HMI description reacts after the current call, on the dispatcher thread.
  if (id == 53) {
    // Event 53 leads to the plug-in's page 10.
    enqueue(monoMs(), nullptr, nullptr, [this] { moveFocus(PageRef{this, 10}, false); });
  } else if (id == 52 || (id >= 200 && id <= 599)) {
    // Uses are counted for ignored events too, so the count for "after N" runs on regardless.
    unsigned uses = ++g_eventUses[id];
    auto it = g_ignore.find(id);
    if (g_ignoreAll || (it != g_ignore.end() && (it->second.always || uses > it->second.after))) {
      hlog("hold event " + std::to_string(id) + " ignored");
      return;
    }
    // The level is the one at the time of the event, while the side panel and the focus are looked
    // at when the task runs.
    unsigned level = g_holdLevel;
    enqueue(monoMs(), nullptr, nullptr, [this, id, level] {
      PageRef to{this, 13 + level};
      if (g_sidePanel) {
        hlog("hold event " + std::to_string(id) + ": side panel open, no focus moved");
      } else if (g_owner.p == to.p && g_owner.page == to.page) {
        hlog("hold event " + std::to_string(id) + ": page already focused");
      } else {
        moveFocus(to, false);
      }
    });
  } else if (id == 57 || (id >= 600 && id <= 699)) {
    // No page as target: the focus goes back to the car.
    enqueue(monoMs(), nullptr, nullptr, [] { moveFocus(PageRef{}, false); });
  } else if (id == 55) {
    // The focus stays where it is until the command "push" arrives.
    g_popup = this;
    hlog("popup recorded");
  }
}

void Plugin::updateModel(zem::PluginApp*, unsigned id, const char* text) {
  models[id] = text;
  hlog(name + " model " + std::to_string(id) + " '" + text + "'");
}

void Plugin::updateModel(zem::PluginApp*, unsigned id, const zem::TextID& text) {
  // The '#' sets a text ID apart from literal text when a test reads the model back.
  models[id] = "#" + std::to_string(text.id());
  hlog(name + " model " + std::to_string(id) + " #" + std::to_string(text.id()));
}

void deliver(const zem::CdsHandler& h, const std::u16string& value) {
  // The handler wants zero-terminated unsigned shorts; `units` lives until the handler has
  // returned.
  std::vector<unsigned short> units(value.begin(), value.end());
  units.push_back(0);
  zem::BasicString<unsigned short> s(units.data());
  if (h.function) h.function(h.object, s);
}

void Plugin::cdsSubscribe(zem::PluginApp*, const char* n, unsigned id, const zem::CdsHandler& h) {
  subs.push_back(Subscription{n, id, h});
  hlog(name + " cds subscribe " + n + " " + std::to_string(id));
}

void Plugin::cdsGet(zem::PluginApp*, const char* n, const zem::CdsHandler& h) {
  hlog(name + " cds get " + n);
  // Copied, since the caller's name may be gone when the answer is due.
  std::string prop = n;
  enqueue(monoMs(), this, nullptr, [this, prop, h] {
    auto it = g_cds.find(prop);
    // A property that was never set gets no answer, and neither does an app destroyed in the
    // meantime.
    if (it == g_cds.end() || !app) return;
    hlog(name + " cds answer " + prop);
    deliver(h, it->second);
  });
}

void Plugin::appEnded(zem::PluginApp* a) {
  // destroyPlugin clears `app` before it calls the plug-in, so an end reported from within destroy
  // stops here and the lists are emptied there.
  if (a != app) return;
  handlers.clear();
  subs.clear();
  hlog(name + " app ended");
}

bool createPlugin(Plugin* p) {
  zem::Bundle b;
  zem::PluginApp* app = p->info->create(*p, p->name.c_str(), b, b);
  if (!app) {
    hlog(p->name + " create -> null");
    return false;
  }
  // Set after create returns, so `app` is still null for calls the plug-in makes while it is being
  // created.
  if (!p->app) p->app = app;
  hlog(p->name + " created");
  return true;
}

void destroyPlugin(Plugin* p) {
  if (!p->app) return;
  zem::PluginApp* app = p->app;
  // Cleared first, so that nothing more is delivered to an app that is being taken down. Its
  // queued tasks stay and still run, which is why unloading is a step of its own.
  p->app = nullptr;
  dropPlugin(p);
  p->info->destroy(app);
  p->handlers.clear();
  p->subs.clear();
  hlog(p->name + " destroyed");
}

bool loadPlugin(const std::string& path) {
  // RTLD_NOW makes a missing symbol fail here instead of at its first call; RTLD_LOCAL keeps the
  // plug-ins' symbols apart, as each exports the same pluginAppInfo.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "hmi: cannot load %s: %s\n", path.c_str(), dlerror());
    return false;
  }
  auto* info = static_cast<const zem::PluginAppInfo*>(dlsym(lib, "pluginAppInfo"));
  if (!info || info->version != 1 || !info->name || !info->create || !info->destroy) {
    fprintf(stderr, "hmi: %s has no usable pluginAppInfo\n", path.c_str());
    dlclose(lib);
    return false;
  }
  auto* p = new Plugin;
  p->path = path;
  p->lib = lib;
  p->info = info;
  p->name = info->name;
  g_plugins.push_back(p);
  hlog("loaded " + p->name + " vendor " + (info->vendor ? info->vendor : "") + " from " + path);
  return true;
}

// ---- the dispatcher ------------------------------------------------------------------------

void runOne() {
  // The task leaves the queue before it runs, because it may queue others and so move the vector's
  // contents.
  std::pop_heap(g_queue.begin(), g_queue.end(), laterTask);
  Task t = std::move(g_queue.back());
  g_queue.pop_back();
  if (t.task) t.task->run();
  else if (t.action) t.action();
  // Comes after the run, since this may unload the library that holds the task's code.
  if (t.owner) unloadIfDone(t.owner);
}

void runDue() {
  // Threads at their deadline finish first, so what they hand over is there before the due tasks
  // run.
  if (g_virtual) settleExpected();
  while (!g_queue.empty() && g_queue.front().due <= monoMs()) runOne();
}

// Moves the virtual clock on by `ms`: to each task's time in turn (running it there) and to each
// announced thread's deadline (waiting there until the thread is done; before a task of the same
// time), then to the end.
void advance(int64_t ms) {
  // With the clock at 1000, advance(500) has target 1500. A thread and a task both at 1200 stop
  // the clock there: the thread is settled first and is then no longer announced, so the next
  // round runs the task. With nothing else up to 1500, the clock goes to its target. Tasks queued
  // on the way are run too if they fall within it.
  int64_t target = monoMs() + ms;
  settleExpected();
  for (;;) {
    int64_t task = g_queue.empty() ? INT64_MAX : g_queue.front().due;
    int64_t thread = nextExpected();
    int64_t next = std::min(task, thread);
    if (next > target) break;
    setVirtual(next);
    if (thread <= task) settleExpected();
    else runOne();
  }
  setVirtual(target);
}

std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0) n = 4, cp = c & 0x07;
    else if (c >= 0xE0) n = 3, cp = c & 0x0F;
    else if (c >= 0xC0) n = 2, cp = c & 0x1F;
    // A sequence cut off by the end of the text becomes U+FFFD, and reading goes on one byte
    // later.
    if (i + n > s.size()) n = 1, cp = 0xFFFD;
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      // Beyond 16 bits a surrogate pair is needed: 0x1F600 leaves 0xF600, which gives D83D and
      // DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string children() {
  int n = 0, z = 0;
  pid_t me = getpid();
  DIR* d = opendir("/proc");
  if (d) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      char path[300], buf[512];
      snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t got = read(fd, buf, sizeof buf - 1);
      close(fd);
      if (got <= 0) continue;
      buf[got] = '\0';
      // The process name stands in parentheses and may itself hold spaces or ')', so the fields
      // are read from behind the last one.
      const char* rp = strrchr(buf, ')');
      char state = 0;
      int ppid = 0;
      if (rp && sscanf(rp + 1, " %c %d", &state, &ppid) == 2 && ppid == me) {
        // A zombie counts in both numbers.
        ++n;
        if (state == 'Z') ++z;
      }
    }
    closedir(d);
  }
  return "ok children " + std::to_string(n) + " zombies " + std::to_string(z);
}

// Written by the signal handler, hence the type; the main loop looks at it once per round.
volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

// Carries out one command line on the main thread and returns the reply, which begins with "ok" or
// "err".
std::string command(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  hlog("cmd " + line);
  if (cmd == "focus" || cmd == "visible") {
    std::string app;
    unsigned page = 0;
    int v = 1;
    in >> app >> page;
    if (cmd == "visible") in >> v;
    Plugin* p = byName(app);
    if (!p || !in) return "err no such page";
    if (cmd == "focus") g_sidePanel = false;
    if (cmd == "focus") moveFocus(PageRef{p, page}, false);
    else setVisible(PageRef{p, page}, v != 0);
    return "ok";
  }
  if (cmd == "sidepanel") {
    std::string word;
    in >> word;
    if (word == "close") {
      g_sidePanel = false;
      return "ok";
    }
    if (!word.empty()) return "err sidepanel [close]";
    g_sidePanel = true;
    // The page under the panel loses the focus but stays visible. Closing the panel does not give
    // the focus back; that takes a further focus move.
    moveFocus(PageRef{}, true);
    return "ok";
  }
  if (cmd == "carpage") {
    g_sidePanel = false;
    moveFocus(PageRef{}, false);
    return "ok";
  }
  if (cmd == "push") {
    Plugin* p = g_popup;
    if (!p || !p->lib) return "err no popup";
    g_popup = nullptr;
    g_sidePanel = false;
    hlog("popup pushed");
    moveFocus(PageRef{p, 13 + g_holdLevel}, false);
    return "ok";
  }
  if (cmd == "holdlevel") {
    // A missing number leaves the 8 in place, which the check refuses.
    unsigned l = 8;
    in >> l;
    if (l > 7) return "err level 0..7";
    g_holdLevel = l;
    return "ok";
  }
  if (cmd == "ignore") {
    unsigned id = 0, after = 0;
    std::string word;
    std::string what;
    in >> what;
    if (what == "all" || what == "none") {
      g_ignoreAll = what == "all";
      // "none" also drops the rules for single events, while "all" leaves them stored.
      if (!g_ignoreAll) g_ignore.clear();
      return "ok";
    }
    std::istringstream num(what);
    num >> id;
    // The eof test refuses an ID with something behind it, such as "52x".
    if (what.empty() || !num || !num.eof()) return "err id";
    bool always = !(in >> word);
    if (!always && !(word == "after" && (in >> after))) return "err ignore ID [after N]";
    g_ignore[id] = Ignore{always, after};
    return "ok";
  }
  if (cmd == "cds") {
    std::string name, rest;
    in >> name;
    std::getline(in, rest);
    if (name.empty()) return "err name";
    // One space separates name and value; further spaces belong to the value, which may also be
    // empty.
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    std::u16string v = utf16(rest);
    g_cds[name] = v;
    int n = 0;
    for (auto* p : g_plugins) {
      // A copy, because a handler may subscribe or end its app while the values go out.
      std::vector<Subscription> subs = p->subs;
      for (const auto& s : subs)
        if (s.name == name && p->app) {
          ++n;
          deliver(s.h, v);
        }
    }
    hlog("cds " + name + " delivered " + std::to_string(n));
    return "ok " + std::to_string(n);
  }
  if (cmd == "model") {
    std::string app;
    unsigned id = 0;
    in >> app >> id;
    Plugin* p = byName(app);
    if (!p || !in) return "err no such plug-in";
    auto it = p->models.find(id);
    return it == p->models.end() ? "err none" : "ok " + it->second;
  }
  if (cmd == "create" || cmd == "destroy" || cmd == "unload") {
    std::string app;
    in >> app;
    Plugin* p = byName(app);
    if (!p) return "err no such plug-in";
    if (cmd == "create") return createPlugin(p) ? "ok" : "ok null";
    if (cmd == "destroy") destroyPlugin(p);
    else {
      // The wish is remembered: if tasks are still queued, the last of them triggers the
      // unloading.
      p->unloadWanted = true;
      unloadIfDone(p);
    }
    return "ok";
  }
  if (cmd == "advance") {
    long long ms = -1;
    in >> ms;
    if (!g_virtual) return "err real clock";
    if (ms < 0) return "err advance MS";
    advance(ms);
    return "ok " + std::to_string(monoMs());
  }
  if (cmd == "age") {
    std::string path;
    long long s = 0;
    in >> path >> s;
    if (!in) return "err age PATH S";
    struct timespec ts[2];
    // Counted back from the host's wall clock, so that file ages also fit the virtual time.
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(wallMs() / 1000 - s);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    if (utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return "err " + std::string(strerror(errno));
    return "ok";
  }
  if (cmd == "now") return "ok " + std::to_string(monoMs()) + " " + std::to_string(wallMs());
  if (cmd == "children") return children();
  if (cmd == "quit") {
    g_stop = 1;
    return "ok";
  }
  return "err unknown command";
}

struct Client {
  int fd;
  std::string in;
};

void shutdownAll() {
  // Apps go first, then the tasks left over, then the libraries, whose code those tasks need.
  for (auto* p : g_plugins) destroyPlugin(p);
  // What was posted still fires, in order, without waiting for its time.
  while (!g_queue.empty()) {
    if (g_virtual) setVirtual(g_queue.front().due);
    runOne();
  }
  for (auto* p : g_plugins) {
    p->unloadWanted = true;
    unloadIfDone(p);
  }
  hlog("host stopped");
}

}  // namespace

extern "C" {
int64_t vyn_sim_hmi_mono_ms(void) { return monoMs(); }
int64_t vyn_sim_hmi_wall_ms(void) { return wallMs(); }
void vyn_sim_hmi_listen(void (*wake)(void*), void* arg) {
  std::lock_guard<std::mutex> g(g_listenMu);
  g_listeners.emplace_back(wake, arg);
}
void vyn_sim_hmi_unlisten(void (*wake)(void*), void* arg) {
  std::lock_guard<std::mutex> g(g_listenMu);
  // Function and argument together identify a listener, and one matching entry is removed per
  // call.
  auto it = std::find(g_listeners.begin(), g_listeners.end(), std::make_pair(wake, arg));
  if (it != g_listeners.end()) g_listeners.erase(it);
}
void vyn_sim_hmi_expect(const void* token, int64_t deadline_ms) {
  // With the real clock nobody waits for plug-in threads, so nothing is recorded.
  if (!g_virtual) return;
  std::lock_guard<std::mutex> g(g_expectMu);
  g_expected[token] = deadline_ms;
}
void vyn_sim_hmi_done(const void* token) {
  {
    std::lock_guard<std::mutex> g(g_expectMu);
    g_expected.erase(token);
  }
  g_expectCv.notify_all();
}
}

int main(int argc, char** argv) {
  vyn_log_line_buffered();
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--clock" && i + 1 < argc) {
      std::string c = argv[++i];
      if (c != "real" && c != "virtual") {
        fprintf(stderr, "hmi: --clock real|virtual\n");
        return 2;
      }
      g_virtual = c == "virtual";
    } else if (a == "--uptime-ms" && i + 1 < argc) {
      g_vmono = atoll(argv[++i]);
    } else if (!a.empty() && a[0] == '-') {
      fprintf(stderr, "usage: vyn_sim_hmi [--clock real|virtual] [--uptime-ms N] PLUGIN.so...\n");
      return 2;
    } else {
      paths.push_back(a);
    }
  }
  const char* dir = getenv("SIM_DIR");
  if (!dir || !*dir) {
    fprintf(stderr, "hmi: SIM_DIR is not set\n");
    return 2;
  }
  // Both parts are cut to whole seconds, so wall and monotonic time change second together. At
  // wall 5000700 and uptime 1500 the base is 5000000 - 1000 = 4999000, and the wall clock starts
  // at 5000500.
  g_vwallBase = realMs(CLOCK_REALTIME) / 1000 * 1000 - g_vmono.load() / 1000 * 1000;
  // The HMI process's signal state, inherited by every thread started from here.
  vyn_set_signal(SIGPIPE, SIG_IGN);
  vyn_set_signal(SIGHUP, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  vyn_set_signal(SIGTERM, onStop);
  vyn_set_signal(SIGINT, onStop);

  std::string logPath = std::string(dir) + "/hmi.log";
  g_logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::string sockPath = std::string(dir) + "/hmi.sock";
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating zero.
  if (lfd < 0 || sockPath.size() >= sizeof sa.sun_path) {
    fprintf(stderr, "hmi: no socket\n");
    return 1;
  }
  memcpy(sa.sun_path, sockPath.c_str(), sockPath.size() + 1);
  // A socket file left behind would make bind fail.
  unlink(sockPath.c_str());
  if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 8) != 0) {
    fprintf(stderr, "hmi: cannot listen on %s: %s\n", sockPath.c_str(), strerror(errno));
    return 1;
  }
  for (const auto& p : paths)
    if (!loadPlugin(p)) return 1;
  for (auto* p : g_plugins) createPlugin(p);
  hlog(std::string("host ready, clock ") + (g_virtual ? "virtual" : "real"));

  std::vector<Client> clients;
  while (!g_stop) {
    runDue();
    int timeout = -1;
    if (!g_virtual && !g_queue.empty()) {
      int64_t wait = g_queue.front().due - monoMs();
      timeout = wait < 0 ? 0 : wait > 1000 ? 1000 : static_cast<int>(wait);
    }
    // At most one second per wait, so that a stop signal that arrives just before poll is still
    // noticed.
    if (timeout < 0 || timeout > 1000) timeout = 1000;
    std::vector<pollfd> fds;
    fds.push_back(pollfd{lfd, POLLIN, 0});
    for (const auto& c : clients) fds.push_back(pollfd{c.fd, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), timeout);
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) clients.push_back(Client{c, ""});
    }
    // fds[i] belongs to clients[i - 1]. A client accepted above sits at the end without an entry,
    // and closed ones are marked with -1 and removed after the loop, so the pairing holds
    // throughout.
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Client& c = clients[i - 1];
      char buf[4096];
      ssize_t got = read(c.fd, buf, sizeof buf);
      if (got <= 0) {
        close(c.fd);
        c.fd = -1;
        continue;
      }
      c.in.append(buf, static_cast<size_t>(got));
      size_t eol;
      while ((eol = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, eol);
        c.in.erase(0, eol + 1);
        std::string reply = command(line) + "\n";
        // In virtual time the work caused by the command is done before the reply, so the test can
        // look at the results once it has read it.
        if (g_virtual) runDue();
        if (write(c.fd, reply.data(), reply.size()) < 0) {
        }
      }
    }
    clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Client& c) { return c.fd < 0; }),
                  clients.end());
  }
  shutdownAll();
  for (auto& c : clients) close(c.fd);
  close(lfd);
  unlink(sockPath.c_str());
  for (auto* p : g_plugins) delete p;
  return 0;
}
