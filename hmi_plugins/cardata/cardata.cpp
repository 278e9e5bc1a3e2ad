// The car-data page: thirteen properties of the car data service, their latest texts, and the
// page's text models rewritten every 500 ms while it has focus. Everything runs on the dispatcher
// thread.
#include "cardata.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <new>

#include "hmi_clock.h"
#include "plugin_util.h"
#include "zem.h"

namespace vyn::cardata {

namespace {

// A model number minus kTitleModel is its index in Page::shown: 100 gives 0 for the title, 101 to
// 112 give 1 to 12 for the lines.
constexpr unsigned kPage = 10;
constexpr unsigned kTitleModel = 100;
constexpr unsigned kFirstLineModel = 101;
constexpr unsigned kLastLineModel = 112;
constexpr int kProps = 13;
const char kLog[] = "/fs/ram3/vyn-carlive.log";

// The position in this table is the property index used by g_val, kDelegates and compose(), so
// reordering it means changing the indices there too.
const char* const kNames[kProps] = {
    "engine.RPMSpeed",          "engine.temperature",         "engine.torque",
    "driving.speedActual",      "driving.acceleratorPedal",   "driving.averageConsumption",
    "driving.averageSpeed",     "sensors.fuel",               "sensors.battery",
    "sensors.temperatureExterior", "sensors.temperatureInterior", "driving.odometer",
    "driving.gear"};

char g_val[kProps][200];
// Time of the last arrival, changed or not; 0 means that nothing has arrived, and value() then
// reports no number.
int64_t g_valAt[kProps];
int64_t g_loggedAt[kProps];
// Kept apart from g_loggedAt so that a first value is logged even while the clock is still below
// 1000 ms.
bool g_logged[kProps];

// State of the one page, a static object that create() resets for each new instance. pageFocus()
// starts the refresh loop, and run() keeps it going by posting itself again.
struct Page : zem::Runnable {
  zem::PluginApp* app = nullptr;
  bool stopped = false;
  bool runScheduled = false;
  bool pageFocused = false;
  bool subscribed = false;
  // The texts last sent to the models, so that run() updates just those that changed.
  char shown[13][64] = {};

  void run() override;
  void pageFocus(bool gained);
};

Page page;
bool created = false;

int64_t nowMs() { return hmi::monoMs(); }

void logLine(const char* text) {
  char line[300];
  int n = snprintf(line, sizeof line, "%lld %s\n", static_cast<long long>(nowMs()), text);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n);
  // snprintf returns the length it wanted: 350 becomes 299 here, and line[298] is overwritten with
  // the newline.
  if (len >= sizeof line) {  // at most 299 bytes, still one line
    len = sizeof line - 1;
    line[len - 1] = '\n';
  }
  hmi::appendLog(kLog, line, len);
}

// The callback receives a null context and the value, nothing that tells the property apart, so
// each index gets a function of its own.
template <int I>
bool onProp(void*, const zem::BasicString<unsigned short>& value) {
  store(I, value.c_str());
  return true;
}

using Fn = bool (*)(void*, const zem::BasicString<unsigned short>&);
// Entry i must be onProp<i>, or values land under the wrong name.
const Fn kDelegates[kProps] = {onProp<0>, onProp<1>, onProp<2>,  onProp<3>,  onProp<4>,
                               onProp<5>, onProp<6>, onProp<7>,  onProp<8>,  onProp<9>,
                               onProp<10>, onProp<11>, onProp<12>};

bool onPageFocus(void* o, const zem::Parcel& p) {
  bool v = false;
  p.readBool(v);
  static_cast<Page*>(o)->pageFocus(v);
  return true;
}

void Page::pageFocus(bool gained) {
  pageFocused = gained;
  if (!gained || stopped || !app) return;
  if (!subscribed) {
    // Set before the calls and cleared by create(), so each instance subscribes once, at its first
    // focus.
    subscribed = true;
    logLine("Car Live: subscribing to the car data service (CDS)");
    for (int i = 0; i < kProps; ++i) {
      zem::BasicString<char> name(kNames[i]);
      zem::CdsHandler d{nullptr, kDelegates[i]};
      // The change handler is registered before the current value is requested, and both use the
      // same delegate, so either way a value ends in store().
      app->cdsAddPropertyChangedEventHandler(name, static_cast<unsigned>(i + 1), d);
      app->cdsGetPropertyAsync(name, d);
    }
  }
  // When focus goes and returns within the 500 ms, the old run is still queued and simply carries
  // on; posting again would leave two loops running.
  if (!runScheduled) {
    runScheduled = true;
    app->post(this, 20);
  }
}

// One turn of the loop: compose the texts, send the differences, post the next turn. Without focus
// it ends and clears runScheduled, so that the next focus can start it again.
void Page::run() {
  if (!stopped && app && pageFocused) {
    Lines out;
    compose(out);
    if (strncmp(out.title, shown[0], 63) != 0) {
      snprintf(shown[0], sizeof shown[0], "%s", out.title);
      app->updateModel(kTitleModel, shown[0]);
    }
    unsigned model = kFirstLineModel;
    for (int i = 0; i < out.count; ++i, ++model) {
      char* s = shown[model - kTitleModel];
      if (strcmp(out.line[i], s) != 0) {
        snprintf(s, 64, "%s", out.line[i]);
        app->updateModel(model, s);
      }
    }
    // Blanks lines that were shown before and are gone now. With 5 lines, models 101 to 105 are in
    // use and 106 to 112 are checked here; emptying the shown text makes this happen once.
    for (; model <= kLastLineModel; ++model) {
      char* s = shown[model - kTitleModel];
      if (s[0] != '\0') {
        s[0] = '\0';
        app->updateModel(model, " ");
      }
    }
    app->post(this, 500);
  } else {
    runScheduled = false;
  }
}

// Allows one instance at a time and returns null for a second one or when memory runs out. The app
// is built in a malloc block, which destroy() must undo with an explicit destructor call and
// free(). Stored property values are left as they are and carry over to the new instance.
zem::PluginApp* create(zem::IDispatcher& dispatcher, const char* name, const zem::Bundle& a,
                       const zem::Bundle& b) {
  if (created) return nullptr;
  void* block = malloc(zem::PluginApp::kBlockSize);
  if (!block) return nullptr;
  zem::PluginApp* app = new (block) zem::PluginApp(dispatcher, name, a, b);
  page.app = app;
  page.stopped = false;
  page.runScheduled = false;
  page.pageFocused = false;
  page.subscribed = false;
  // The new instance has been sent nothing yet, so its first run must see each non-empty text as
  // changed.
  memset(page.shown, 0, sizeof page.shown);
  app->addHandler(kPage, zem::PluginApp::kFocus, zem::PageHandler{&page, onPageFocus});
  created = true;
  return app;
}

void destroy(zem::IPluginApp* base) {
  if (!created) return;
  // Set before the app is torn down, so that a focus event or a run that still arrives does
  // nothing.
  page.stopped = true;
  zem::PluginApp* app = page.app ? page.app : static_cast<zem::PluginApp*>(base);
  app->~PluginApp();
  free(app);
  page.app = nullptr;
  created = false;
}

// The value of `field` ("\"<field>\":" then a number), or with no field the first number. A value
// that is not a finite number (NaN, infinity, or too large for a double) counts as none.
bool num(const char* text, const char* field, double& out) {
  if (!text || text[0] == '\0') return false;
  const char* p = text;
  if (field) {
    // The quotes and the colon are part of the match: field "oil" looks for "oil": with no space
    // before the colon, and a longer name that merely contains the word does not match.
    char pattern[48];
    snprintf(pattern, sizeof pattern, "\"%s\":", field);
    p = strstr(text, pattern);
    if (!p) return false;
    p += strlen(pattern);
  } else {
    while (*p && *p != '-' && (*p < '0' || *p > '9')) ++p;
    if (!*p) return false;
  }
  char* end = nullptr;
  double v = strtod(p, &end);
  // end equals p when no number follows the field, as with null; out then keeps its old value.
  if (end == p || !std::isfinite(v)) return false;
  out = v;
  return true;
}

bool value(int i, const char* field, double& out) {
  return g_valAt[i] != 0 && g_val[i][0] != '\0' && num(g_val[i], field, out);
}

// Writes nine cells and a terminator, so out needs 10 bytes. Half scale, 3250 of 6500, gives 4.5 +
// 0.5 = 5 filled cells. The range is checked before the cast because converting a double that does
// not fit an int is undefined.
void bar(double v, double full, char* out) {
  double x = v / full * 9 + 0.5;
  int n = x < 0 ? 0 : x > 9 ? 9 : static_cast<int>(x);
  for (int k = 0; k < 9; ++k) out[k] = k < n ? '|' : '.';
  out[9] = '\0';
}

// Two texts are set apart by two spaces, one stands alone, and two empty ones give an empty line,
// which compose() leaves out.
void joined(char* out, const char* a, const char* b) {
  if (a[0] && b[0]) snprintf(out, 64, "%s  %s", a, b);
  else snprintf(out, 64, "%s", a[0] ? a : b);
}

}  // namespace

void store(int i, const unsigned short* text) {
  if (i < 0 || i >= kProps) return;
  char ascii[200];
  hmi::utf16ToAscii(text, ascii, sizeof ascii - 1);
  bool changed = strcmp(ascii, g_val[i]) != 0;
  memcpy(g_val[i], ascii, sizeof ascii);
  int64_t now = nowMs();
  g_valAt[i] = now;
  // A change within a second of the last logged one is stored but not logged: after a line at 5000
  // ms, a change at 5400 is skipped and one at 6000 is written.
  if (changed && (!g_logged[i] || now - g_loggedAt[i] >= 1000)) {
    char line[260];
    snprintf(line, sizeof line, "cds %s = %s", kNames[i], ascii);
    logLine(line);
    g_loggedAt[i] = now;
    g_logged[i] = true;
  }
}

// Each text has a fixed slot in lines, left empty when its value is missing; the loop at the end
// closes the gaps, so a line's place on the page depends on what has arrived.
void compose(Lines& out) {
  out.count = 0;
  bool any = false;
  for (int i = 0; i < kProps; ++i) any = any || g_val[i][0] != '\0';
  snprintf(out.title, sizeof out.title, "%s", any ? "Live data from the car" : "Waiting for car data ...");

  char lines[12][64] = {};
  double rpm = 0, tq = 0, a = 0, b = 0;
  char pa[64] = "", pb[64] = "", bars[10];
  bool hasRpm = value(0, nullptr, rpm);
  bool hasTq = value(2, nullptr, tq);
  if (hasRpm) {
    bar(rpm, 6500, bars);
    snprintf(lines[0], 64, "RPM %.0f %s", rpm, bars);
  }
  if (hasTq) snprintf(lines[1], 64, "Torque %.0f Nm", tq);
  if (hasRpm && rpm >= 0 && hasTq && tq >= 0) {
    // Newton metres times revolutions per minute over 9549 gives kilowatts: 200 Nm at 3000 rpm is
    // 62.8, shown as 63 kW and 84 hp.
    double kw = tq * rpm / 9549;
    // Two huge values can still multiply beyond a double.
    if (std::isfinite(kw * 1.341)) snprintf(lines[2], 64, "Power %.0f kW (%.0f hp)", kw, kw * 1.341);
  }
  // pa and pb are reused for each pair; without clearing them, a missing value would show the
  // previous pair's text.
  pa[0] = pb[0] = '\0';
  if (value(1, "engine", a)) snprintf(pa, 64, "Coolant %.0f C", a);
  if (value(1, "oil", b)) snprintf(pb, 64, "Oil %.0f C", b);
  joined(lines[3], pa, pb);
  if (value(3, nullptr, a)) snprintf(lines[4], 64, "Speed %.0f km/h", a);
  if (value(4, nullptr, a)) {
    bar(a, 100, bars);
    snprintf(lines[5], 64, "Pedal %.0f%% %s", a, bars);
  }
  pa[0] = pb[0] = '\0';
  if (value(5, "averageConsumption1", a)) snprintf(pa, 64, "Avg %.1f l/100", a);
  if (value(6, "averageSpeed1", b)) snprintf(pb, 64, "%.0f km/h", b);
  joined(lines[6], pa, pb);
  pa[0] = pb[0] = '\0';
  if (value(7, "range", a)) snprintf(pa, 64, "Range %.0f km", a);
  if (value(7, "tanklevel", b)) snprintf(pb, 64, "Tank %.0f l", b);
  joined(lines[7], pa, pb);
  pa[0] = pb[0] = '\0';
  if (value(9, nullptr, a)) snprintf(pa, 64, "Outside %.1f C", a);
  if (value(10, nullptr, b)) snprintf(pb, 64, "In %.0f C", b);
  joined(lines[8], pa, pb);
  if (value(8, nullptr, a)) {
    // A number outside 0 to 100 is no percentage, so the line stays but shows dashes.
    if (a >= 0 && a <= 100) snprintf(lines[9], 64, "Battery %.0f%%", a);
    else snprintf(lines[9], 64, "Battery --");
  }
  if (value(11, nullptr, a)) snprintf(lines[10], 64, "Odometer %.0f km", a);
  snprintf(lines[11], 64, "via Kivo, no cable");
  for (int k = 0; k < 12; ++k)
    if (lines[k][0] != '\0') memcpy(out.line[out.count++], lines[k], 64);
}

// Clears the log times and flags as well, so that one test's throttling does not carry into the
// next.
void resetValues() {
  memset(g_val, 0, sizeof g_val);
  memset(g_valAt, 0, sizeof g_valAt);
  memset(g_loggedAt, 0, sizeof g_loggedAt);
  memset(g_logged, 0, sizeof g_logged);
}

}  // namespace vyn::cardata

extern "C" {
// A const object at namespace scope has internal linkage by default; this declaration makes the
// descriptor visible outside the file.
extern const zem::PluginAppInfo pluginAppInfo;
const zem::PluginAppInfo pluginAppInfo = {1, "VynMotorLive", "VYN-Project", vyn::cardata::create,
                                          vyn::cardata::destroy};
}
