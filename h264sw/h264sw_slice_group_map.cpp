/*
 * Gives each macroblock of a frame, in raster order, its slice group by the map type of the PPS. A
 * single group gives an all-zero map. For the evolving types 3 to 5, change cycle times change
 * rate is the size of group 0, limited to the picture, so the map can differ between pictures that
 * share a PPS.
 */
#include "h264sw_slice_group_map.h"

namespace {

// Groups take turns in raster order until the picture is full. Run lengths 3 and 2 over 7
// macroblocks give 0 0 0 1 1 0 0. Run lengths must not be zero, or `i` would not advance.
void interleaved(uint32_t* map, const h264swPicParamSet* pps, uint32_t size) {
  uint32_t i = 0;
  do {
    for (uint32_t g = 0; g < pps->num_slice_groups && i < size; i += pps->run_length[g++])
      for (uint32_t j = 0; j < pps->run_length[g] && i + j < size; ++j) map[i + j] = g;
  } while (i < size);
}

void foreground(uint32_t* map, const h264swPicParamSet* pps, uint32_t width, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) map[i] = pps->num_slice_groups - 1;
  // Lower groups are drawn last, so they win where rectangles overlap.
  for (uint32_t g = pps->num_slice_groups - 1; g-- > 0;) {
    // The corners are raster addresses: at width 11, address 25 is row 2, column 3.
    uint32_t y0 = pps->top_left[g] / width, x0 = pps->top_left[g] % width;
    uint32_t y1 = pps->bottom_right[g] / width, x1 = pps->bottom_right[g] % width;
    for (uint32_t y = y0; y <= y1; ++y)
      for (uint32_t x = x0; x <= x1; ++x) map[y * width + x] = g;
  }
}

// Group 0 grows from the centre in a spiral, clockwise for `dir` 0 and counter-clockwise for 1.
// The bounds enclose the visited box; on reaching one, the walk widens it by one and turns.
void boxOut(uint32_t* map, uint32_t dir, uint32_t units0, uint32_t width, uint32_t height) {
  const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  const int32_t d = static_cast<int32_t>(dir);
  for (int32_t i = 0; i < w * h; ++i) map[i] = 1;
  int32_t x = (w - d) / 2, y = (h - d) / 2;
  int32_t left = x, top = y, right = x, bottom = y;
  int32_t xDir = d - 1, yDir = d;
  for (uint32_t k = 0; k < units0;) {
    bool vacant = map[y * w + x] == 1;
    if (vacant) map[y * w + x] = 0;
    if (xDir == -1 && x == left) {
      left = left - 1 > 0 ? left - 1 : 0;
      x = left;
      xDir = 0;
      yDir = 2 * d - 1;
    } else if (xDir == 1 && x == right) {
      right = right + 1 < w - 1 ? right + 1 : w - 1;
      x = right;
      xDir = 0;
      yDir = 1 - 2 * d;
    } else if (yDir == -1 && y == top) {
      top = top - 1 > 0 ? top - 1 : 0;
      y = top;
      xDir = 1 - 2 * d;
      yDir = 0;
    } else if (yDir == 1 && y == bottom) {
      bottom = bottom + 1 < h - 1 ? bottom + 1 : h - 1;
      y = bottom;
      xDir = 2 * d - 1;
      yDir = 0;
    } else {
      x += xDir;
      y += yDir;
    }
    // At the picture border the clamped walk crosses macroblocks already taken, so only newly
    // taken ones count.
    k += vacant ? 1 : 0;
  }
}

}  // namespace

void h264swDecodeSliceGroupMap(uint32_t* map, const h264swPicParamSet* pps,
                               uint32_t sliceGroupChangeCycle, uint32_t width, uint32_t height) {
  const uint32_t size = width * height;
  if (pps->num_slice_groups <= 1) {
    for (uint32_t i = 0; i < size; ++i) map[i] = 0;
    return;
  }
  const uint32_t dir = pps->slice_group_change_direction_flag;
  uint64_t units0 = uint64_t{sliceGroupChangeCycle} * pps->slice_group_change_rate;
  if (units0 > size) units0 = size;
  const uint32_t group0 = static_cast<uint32_t>(units0);
  // With 10 macroblocks, group0 3 and `dir` 1, the first 7 go to group 1 and the last 3 to group
  // 0.
  const uint32_t upperLeft = dir ? size - group0 : group0;
  switch (pps->slice_group_map_type) {
    case 0:
      interleaved(map, pps, size);
      break;
    case 1:
      // With two groups, odd rows shift by one, which gives a checkerboard.
      for (uint32_t i = 0; i < size; ++i)
        map[i] = ((i % width) + (((i / width) * pps->num_slice_groups) / 2)) %
                 pps->num_slice_groups;
      break;
    case 2:
      foreground(map, pps, width, size);
      break;
    case 3:
      boxOut(map, dir, group0, width, height);
      break;
    case 4:
      for (uint32_t i = 0; i < size; ++i) map[i] = i < upperLeft ? dir : 1 - dir;
      break;
    case 5: {
      uint32_t k = 0;
      for (uint32_t x = 0; x < width; ++x)
        for (uint32_t y = 0; y < height; ++y) map[y * width + x] = k++ < upperLeft ? dir : 1 - dir;
      break;
    }
    default:
      for (uint32_t i = 0; i < size; ++i) map[i] = pps->slice_group_id[i];
      break;
  }
}
