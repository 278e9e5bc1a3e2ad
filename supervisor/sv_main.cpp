// vyn_supervisor: turns a phone on the USB bus into a running projection (see sv_start.h).
#include "sv_start.h"

int main(int argc, char** argv) { return sv_run(argc, argv); }
