// The head unit's NVIDIA KD library ("libKD.so"): its launcher runs an application entry.
#pragma once

extern "C" {
typedef int (*NvKdEntry)(int argc, char** argv);
// Runs `entry` with the arguments and returns its result.
int NvKdLaunch(NvKdEntry entry, int argc, char** argv);
}
