/*
 * Hands the command line to probe_run unchanged and returns its result as the exit status; no
 * clock is set here, so the waits run in real time.
 */
#include "probe.h"

int main(int argc, char** argv) { return probe_run(argc, argv); }
