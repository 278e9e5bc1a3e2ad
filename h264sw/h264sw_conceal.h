// Concealment of the macroblocks of a picture that were not decoded. Not built yet: such
// macroblocks keep whatever the picture buffer held.
#pragma once

#include "h264sw_storage.h"

uint32_t h264swConceal(h264swStorage* s, h264swImage* image, uint32_t sliceType);
