// Raw frame path: whole I420 frames instead of H.264.
#pragma once

int raw_frame_path();
