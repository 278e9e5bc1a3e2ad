// Signal handlers only set a flag; they are installed without SA_RESTART so that blocking calls
// wake up and the program's wait loops see the flag at once.
#pragma once

// `handler` may also be SIG_IGN or SIG_DFL. Returns whether it was installed.
bool vyn_set_signal(int sig, void (*handler)(int));
