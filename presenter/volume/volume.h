// The volume pop-up drawn over the phone's picture (module vyn_volume_overlay, also delivered as
// the relocatable object vyn_volume_overlay.o). When the car's volume changes, the controller
// bridge writes the volume file "/fs/ram3/vyn-aa-volume"; the pop-up (604 x 84 pixels: plate,
// speaker, level bar, caption) is then shown as a sub-picture of the display stream for 3000 ms
// after the last change and fades out in five steps of 50 ms. It needs a mixer with one layer in
// the stream (vp_mixer) and stream buffers as wide as the window and at least as tall (vp_open).
// Switch files, any one of which turns it off: "/var/opt/hmi/data/rw/CorvaneRT/decoder.novolume",
// "/var/opt/hmi/data/rw/CorvaneRT/gpu.novolume", "gpu.novolume" in the working directory.
//
// Threads: vp_set_log, vp_mixer, vp_open and vp_policy run on the presenter's decoding thread;
// vp_render_result also runs on the uploader thread (through upload_frame): the two flags it
// shares with vp_policy are atomics. Nothing is returned: every failure is one log line and a
// presenter without a pop-up.
#pragma once

#include <stdint.h>

#include "vyn_clock.h"

class INvVideo;
struct NvStream;

void vp_set_log(void (*log)(const char* fmt, ...));
// One step of the pop-up, once per turn of the session loop; `picture_shown`: the window is
// visible and the display not lost.
void vp_policy(int picture_shown);
// The result of every VideoRenderFrame.
void vp_render_result(int32_t result);
// Right after a display stream of the window's width was configured: its mixer is replaced by one
// with a layer.
void vp_mixer(INvVideo* nv, NvStream* stream, int32_t width, int32_t height);
// Once the stream's buffers exist: the sub-picture is set up and the pop-up can be used.
void vp_open(INvVideo* nv, NvStream* stream, int32_t width, int32_t height, int32_t window_width,
             int32_t window_height);

// The monotonic millisecond clock that the pop-up's timing runs on: the system's by default (also
// after a clock without a read function); tests drive their own. Inside the module only: the
// object does not export it. Set before the first vp_policy.
void vol_set_clock(vyn_clock clock);
