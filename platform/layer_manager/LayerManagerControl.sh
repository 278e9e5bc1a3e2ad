#!/bin/sh
# Stand-in for the head unit's layer manager tool. Answers "get screen <id>" for screen 0 with the
# screen's properties; the size comes from SIM_SCREEN_SIZE ("<w>x<h>", default 1280x480), and
# SIM_SCREEN_SIZE=none prints the screen without a resolution line. Every call is logged into
# $SIM_DIR/layer_manager.log when SIM_DIR is set.
if [ -n "$SIM_DIR" ]; then
  printf '%s\n' "$*" >> "$SIM_DIR/layer_manager.log"
fi

if [ "$#" -ne 3 ] || [ "$1" != "get" ] || [ "$2" != "screen" ]; then
  echo "usage: LayerManagerControl get screen <id>" >&2
  exit 1
fi
if [ "$3" != "0" ]; then
  echo "failed to get screen $3: no such screen" >&2
  exit 1
fi

size="${SIM_SCREEN_SIZE:-1280x480}"
echo "Screen 0 properties:"
if [ "$size" != "none" ]; then
  w="${size%%x*}"
  h="${size#*x}"
  echo "        resolution: x=$w, y=$h"
fi
echo "        hardware layer count: 4"
echo "        layers: 1000, 2000, 3000, 4000"
exit 0
