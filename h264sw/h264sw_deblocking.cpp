#include "h264sw_deblocking.h"

void h264swFilterPicture(h264swImage* image, h264swMbState* mb) {
  (void)image;
  (void)mb;
}
