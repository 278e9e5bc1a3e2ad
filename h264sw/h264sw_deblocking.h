// Loop filter of a finished picture. Not built yet: pictures are left unfiltered.
#pragma once

#include "h264sw_mb_state.h"

void h264swFilterPicture(h264swImage* image, h264swMbState* mb);
