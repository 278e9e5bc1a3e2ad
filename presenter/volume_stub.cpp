// The volume pop-up is not part of this build yet: its hooks do nothing.
#include "volume.h"

void vp_set_log(void (*)(const char*, ...)) {}
void vp_policy(int) {}
void vp_render_result(int32_t) {}
void vp_mixer(INvVideo*, NvStream*, int32_t, int32_t) {}
void vp_open(INvVideo*, NvStream*, int32_t, int32_t, int32_t, int32_t) {}
