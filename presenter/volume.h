// The volume pop-up drawn over the picture: the presenter's hooks into it.
#pragma once

#include <stdint.h>

class INvVideo;
struct NvStream;

void vp_set_log(void (*log)(const char* fmt, ...));
void vp_policy(int picture_shown);
void vp_render_result(int32_t result);
void vp_mixer(INvVideo* nv, NvStream* stream, int32_t width, int32_t height);
void vp_open(INvVideo* nv, NvStream* stream, int32_t width, int32_t height, int32_t window_width,
             int32_t window_height);
