// vyn_aa_native: the Android Auto program (modes and statuses in aa_entry.h).
#include "aa_entry.h"

int main(int argc, char** argv) { return vyn::aa_entry::run(argc, argv); }
