#include "software.h"

#include "presenter.h"

PresenterStats g_stats;

void ff_decode_au(const uint8_t*, uint32_t) {}
void h264sw_decode_au(const uint8_t*, uint32_t) {}
void sw_wake_uploader() {}
void sw_end_session() {}
