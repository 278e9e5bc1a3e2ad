// The clock that vyn_sim_hmi exports to the plug-ins built for its virtual clock (tests only): the
// host's monotonic and wall time, and wake-ups of threads that wait on it whenever it moves.
#pragma once

#include <stdint.h>

extern "C" {
int64_t vyn_sim_hmi_mono_ms(void);
int64_t vyn_sim_hmi_wall_ms(void);
// `wake(arg)` is called (from the host's thread) after every move of the clock until unlisten.
// Neither may be called while holding a lock that `wake` takes.
void vyn_sim_hmi_listen(void (*wake)(void*), void* arg);
void vyn_sim_hmi_unlisten(void (*wake)(void*), void* arg);
// A plug-in thread that is going to wait for `deadline_ms` on this clock, announced (under a
// token of the plug-in's choice) before the thread starts. The host moves its clock to the
// deadline, never past it, and then waits until the thread calls vyn_sim_hmi_done with the token:
// what the thread does at its deadline happens at that time, whatever the scheduling. A token is
// announced once at a time; done also withdraws a wait that was given up.
void vyn_sim_hmi_expect(const void* token, int64_t deadline_ms);
void vyn_sim_hmi_done(const void* token);
}
