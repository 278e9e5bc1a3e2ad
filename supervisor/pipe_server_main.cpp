/*
 * Hands the arguments to pipeServerMain and exits with its status: 0, 2 or 3.
 */
#include "pipe_server.h"

int main(int argc, char** argv) { return vyn::pipesrv::pipeServerMain(argc, argv); }
