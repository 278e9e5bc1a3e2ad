// vyn_aoa_guard: the accessory lease (command line in aoa_guard.h).
#include "aoa_guard.h"

int main(int argc, char** argv) { return vyn::guard::run(argc, argv); }
