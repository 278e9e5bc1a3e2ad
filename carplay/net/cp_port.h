// What the TCP/IP stack's operating-system port (sys_arch.cpp) offers besides the calls the stack
// makes itself. No lwIP header here.
//
// Every timed wait of the port (semaphores, mailboxes, and so the sockets' receive time-outs) is
// measured on the monotonic clock: setting the wall clock (as the head unit does at start-up)
// neither stretches nor cuts a wait.
#pragma once

#include <time.h>

// For tests: the function the port reads its clocks through (default clock_gettime), so that a
// test can show what a step of another clock does to the waits. Set before the stack starts.
void cp_port_set_gettime(int (*gettime)(clockid_t, struct timespec*));
// The number of the port's semaphores that exist now (made and not yet freed).
int cp_port_sems_alive();
