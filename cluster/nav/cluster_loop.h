// The cluster program's navigation loop: every 250 ms it takes the navigation state (the record
// vyn_aa_native and the CarPlay program write, or one of the demonstration sources of
// cluster_modes.h) and shows, updates or hides the guidance on the cluster through the core of
// cluster_nav.h. It also runs the arrow test that "cluster.arrowtest" asks for.
//
// Threads and time as in cluster_nav.h: the loop runs on the program's main thread and takes its
// time from nowMs() and wallSec().
#pragma once

#include <stdint.h>

#include <string>

#include "cluster_nav.h"

namespace vyn::cluster {

struct NavLoop {
  bool mapFile = false;    // "cluster.map" exists
  bool countdown = true;   // "cluster.countdown.off" absent
  bool settled = false;
  int probeSeen = 0;
  bool shown = false;
  bool fieldCheckDone = false;
  bool hintCleared = false;
  bool sizeAsked = false;
  int lastType = -1000;
  long long lastTurnKey = -999;
  std::string lastLanes;
  int lastZemCount = 0;
  bool wasYielding = false;
  Fields fields;
  int64_t start = 0;
  int64_t limitMs = 0;
  bool demo = false;         // --demo: the synthetic navigation, no probe, no session needed
  bool demoRunning = false;  // the demo file's demo of all maneuver types runs
  int64_t demoStart = 0;
  int demoShown = -1;        // the item last announced
  int64_t arrowDue = 0;      // the arrow test of "cluster.arrowtest" (0: none)

  // Start-up of the loop: layout probe (unless settled), style, switch files.
  void setUp();
  // One cycle; false when the next one follows without the 250 ms pause. *leave: run limit.
  bool cycle(bool* leave);
  void show();
  void update(const Nav& nav, int64_t now);
  void hide();
  // End: clears the cluster when shown and not yielding.
  void end();
};

}  // namespace vyn::cluster
