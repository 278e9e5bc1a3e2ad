/*
 * Exits with the player's own code unless the runner fails or forces the end.
 */
#include "player_runner.h"

int main(int argc, char** argv) { return vyn::player::playerRunnerMain(argc, argv); }
