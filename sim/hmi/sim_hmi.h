// vyn_sim_hmi: a test-only HMI process. It loads plug-ins (dlopen, `pluginAppInfo`), creates them,
// runs one dispatcher thread with a timer queue, and models the part of the car's HMI description
// that the plug-ins rely on:
//   - pages per plug-in, one focus owner at a time (the old owner loses focus, then the new one
//     gains it) and the pages' visibility; a side panel takes the focus but leaves the page visible;
//   - events fired by a plug-in: 53 focuses its page 10; a hold event (200..599, 52) focuses its
//     hold level (page 13 + level, level 0 unless set; ids can be ignored, always or after N uses,
//     or all of them); a hold aimed at the page that has the focus changes nothing, and while a
//     side panel is open hold events move no focus; a multimedia event (600..699, 57) takes the
//     focus from every plug-in page; the pop-up 55 waits for a push, which focuses the hold level;
//   - the car can take the screen ("carpage": focus and visibility to a car page);
//   - car data such as "sensors.PDCStatus" {"PDCStatus":1} and "driving.gear" values;
//   - text models, car-data subscriptions, gets and UTF-16 values.
// It is driven by lines on "$SIM_DIR/hmi.sock" (one reply line per command, "ok ..." or
// "err ...") and records what happens in "$SIM_DIR/hmi.log", each line led by its time in ms.
//
//   vyn_sim_hmi [--clock real|virtual] [--uptime-ms N] PLUGIN.so...
//
// Commands (APP is a plug-in's application name):
//   focus APP PAGE | visible APP PAGE 0|1
//   sidepanel | sidepanel close  opens (focus away, page stays visible) / closes a side panel
//   carpage                      the car takes the screen; focus and carpage close a side panel
//   push                         the driver pushes the open pop-up: its plug-in's hold level
//   holdlevel L | ignore ID [after N] | ignore all | ignore none
//   cds NAME VALUE...            sets a property (UTF-8 text) and hands it to every subscriber
//   model APP ID                 -> "ok <text>" (a text identifier as "#N"), "err none"
//   create APP | destroy APP | unload APP
//   advance MS                   virtual clock: runs the tasks due within MS, in order, and
//                                stops at the deadline of each plug-in thread that announced
//                                one until that thread is done (sim_hmi_clock.h)
//   age PATH S                   virtual clock: dates PATH S seconds before the host's wall time
//   now                          -> "ok <monotonic ms> <wall ms>"
//   children                     -> "ok children N zombies M"
//   quit                         destroys every plug-in, fires what they posted, unloads, exits
// After destroy a plug-in's posted tasks still fire; it is unloaded once none is left. The host
// ignores SIGPIPE and SIGHUP and blocks SIGUSR1 in every thread, as the car's HMI process does,
// so that a started program shows whether it was given a clean signal state.
#pragma once
