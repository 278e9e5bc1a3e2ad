// Command line and switch files of the presenter.
#pragma once

#include "presenter.h"

// Parses the command line into `o`: 0, or 2 after the usage line ("usage: vyn_gpu_video --fifo
// FILE --ready FILE [--rows N] [--out WxH] [--id N]") on standard error.
int parse_options(int argc, char** argv, PresenterOptions* o);
// Reads the switch files (working directory and the fixed paths) and derives fast wait and
// native1280.
void read_switch_files(PresenterOptions* o);
