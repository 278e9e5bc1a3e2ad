// Stand-in for the head unit's window library: it keeps the window table on the simulated screen
// and logs every call, one line each, to $SIM_DIR/wal.log:
//   <ms> createPtr
//   <ms> setWindowPositionAndSize <window> <x> <y> <w> <h>
//   <ms> setZOrder <window> <a> <b> <count>
//   <ms> setVisible <window> <0|1>
// (<ms>: the monotonic clock in milliseconds.)
#include "wal_hmi.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "sim_screen.h"

namespace {

std::mutex g_mu;
std::map<uint32_t, simscreen::Window> g_windows;

void logCall(const char* fmt, ...) {
  const char* sim = std::getenv("SIM_DIR");
  if (!sim || !*sim) return;
  static FILE* f = nullptr;
  if (!f) f = std::fopen((std::string(sim) + "/wal.log").c_str(), "ae");
  if (!f) return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::fprintf(f, "%lld ", static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
  std::fputc('\n', f);
  std::fflush(f);
}

simscreen::Window& row(uint32_t id) {
  simscreen::Window& w = g_windows[id];
  w.id = id;
  return w;
}

}  // namespace

namespace wal {

WalHmiInterface* WalHmiInterface::createPtr() {
  std::lock_guard<std::mutex> lock(g_mu);
  logCall("createPtr");
  return new (std::nothrow) WalHmiInterface;
}

int WalHmiInterface::setWindowPositionAndSize(unsigned long window, unsigned long x,
                                              unsigned long y, unsigned long width,
                                              unsigned long height) {
  std::lock_guard<std::mutex> lock(g_mu);
  ++calls_;
  logCall("setWindowPositionAndSize %lu %lu %lu %lu %lu", window, x, y, width, height);
  simscreen::Window& w = row(static_cast<uint32_t>(window));
  w.x = static_cast<uint32_t>(x);
  w.y = static_cast<uint32_t>(y);
  w.width = static_cast<uint32_t>(width);
  w.height = static_cast<uint32_t>(height);
  simscreen::putWindow(w);
  return 0;
}

int WalHmiInterface::setVisible(unsigned long window, bool visible) {
  std::lock_guard<std::mutex> lock(g_mu);
  ++calls_;
  logCall("setVisible %lu %d", window, visible ? 1 : 0);
  simscreen::Window& w = row(static_cast<uint32_t>(window));
  w.visible = visible ? 1 : 0;
  simscreen::putWindow(w);
  return 0;
}

int WalHmiInterface::setZOrder(const OrderTypeDef* order, unsigned long count) {
  std::lock_guard<std::mutex> lock(g_mu);
  ++calls_;
  if (!order || count == 0) {
    logCall("setZOrder invalid");
    return -1;
  }
  logCall("setZOrder %u %u %u %lu", order->window, order->a, order->b, count);
  simscreen::Window& w = row(order->window);
  w.z = order->a;
  simscreen::putWindow(w);
  return 0;
}

}  // namespace wal
