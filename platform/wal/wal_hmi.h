// The head unit's window library ("libwal_nvidia.so") as far as a client places, stacks and shows
// its window. Callers bind the members by their mangled names.
#pragma once

#include <stdint.h>

namespace wal {

class WalHmiInterface {
 public:
  struct OrderTypeDef {
    uint32_t window;
    uint16_t a;
    uint16_t b;
  };

  static WalHmiInterface* createPtr();
  int setWindowPositionAndSize(unsigned long window, unsigned long x, unsigned long y,
                               unsigned long width, unsigned long height);
  int setVisible(unsigned long window, bool visible);
  int setZOrder(const OrderTypeDef* order, unsigned long count);

 private:
  WalHmiInterface() = default;
  int calls_ = 0;
};
static_assert(sizeof(WalHmiInterface::OrderTypeDef) == 8, "order record is 8 bytes");

}  // namespace wal

#define WAL_CREATE_PTR_SYMBOL "_ZN3wal15WalHmiInterface9createPtrEv"
#define WAL_SET_POSITION_SYMBOL "_ZN3wal15WalHmiInterface24setWindowPositionAndSizeEmmmmm"
#define WAL_SET_VISIBLE_SYMBOL "_ZN3wal15WalHmiInterface10setVisibleEmb"
#define WAL_SET_ZORDER_SYMBOL "_ZN3wal15WalHmiInterface9setZOrderEPKNS0_12OrderTypeDefEm"
