/*
 * Decides every cycle whether the cluster shows guidance, and turns the chosen navigation state
 * into drawing calls. cycle() picks the source (synthetic, demo file or navigation record), checks
 * whether the other navigation is drawing, and then calls show(), update() or hide(). setUp() has
 * to run first, as it sets the layout, the text form and the start time the cycles rely on. The
 * last type, turn key and lanes are remembered so that the arrow is redrawn only on a change,
 * while the fields are passed on in each update. The drawing functions share g_inst, g_item and
 * g_front.
 */
#include "cluster_loop.h"

#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cluster_draw.h"
#include "cluster_encode.h"
#include "cluster_modes.h"

namespace vyn::cluster {

void NavLoop::setUp() {
  // Only a map that is a file replaces the layout probe (a FIFO or folder there is no map).
  struct stat map;
  mapFile = stat(g_paths.file("cluster.map").c_str(), &map) == 0 && S_ISREG(map.st_mode);
  // With a map file or in the demo nothing is asked of the cluster. If detectLayout() fails, the
  // layout stays unsettled and cycle() tries once more before the first show().
  settled = mapFile || demo ? true : detectLayout();
  applyStyle();
  probeSeen = g_probe17.load();
  start = nowMs();
  countdown = !fileExists(g_paths.file("cluster.countdown.off"));
  g_isoText = fileExists(g_paths.file("cluster.iso"));
  printf("[cluster] texts as %s\n",
         g_isoText ? "ISO-8859-15 (cluster.iso)" : "MOST Unicode (as the ZEM navigation)");
  if (countdown) printf("[cluster] distance countdown on (cluster.countdown)\n");
  const std::string arrow = g_paths.file("cluster.arrowtest");
  arrowDue = 0;
  // The rename makes the request count once: after a restart the file is gone. If renaming fails,
  // no test is planned.
  if (fileExists(arrow) && rename(arrow.c_str(), (arrow + ".done").c_str()) == 0) {
    arrowDue = start + 60000;
    printf("[cluster] arrow test in 60 s (cluster.arrowtest)\n");
  }
  shown = false;
  fieldCheckDone = false;
  lastType = -1000;
  lastTurnKey = -999;
  fields = Fields{};
}

// The order matters: limit, arrow test, source, yielding, late layout, field check, and only then
// drawing, so that show() and update() work with the layout settled in the same cycle.
bool NavLoop::cycle(bool* leave) {
  *leave = false;
  const int64_t now = nowMs();
  if (limitMs > 0 && now - start >= limitMs) {
    *leave = true;
    return true;
  }
  // A due test waits while guidance is shown, because it draws over the same area; it stays due
  // until the cluster is free.
  if (arrowDue != 0 && now >= arrowDue && !shown) {
    printf("[cluster] arrow test round %d\n", 1);
    arrowTest(static_cast<unsigned>(kStreet));
    if (!g_stop.load()) {
      printf("[cluster] arrow test round %d\n", 2);
      arrowTest(static_cast<unsigned>(kStreet));
    }
    arrowDue = 0;
  }
  Nav nav;
  bool current = false;
  bool demoSource = false;
  std::string demoText;
  if (demo) {
    nav = synthNav(now - start, wallSec());
    current = demoSource = true;
  } else if (readDemoFile(g_paths.demoFile, &demoText)) {
    if (!demoRunning) {
      demoRunning = true;
      demoStart = now;
      demoShown = -1;
      printf("[cluster] demo of all maneuver types, %d s each\n", demoSeconds(demoText));
    }
    const int64_t per = static_cast<int64_t>(demoSeconds(demoText)) * 1000;
    // With 4 s per item, 9 s after the start is 9000 / 4000 = item 2; after the last item it
    // begins again at 0.
    const int item = static_cast<int>((now - demoStart) / per % kDemoItems);
    nav = demoItem(item, wallSec());
    if (item != demoShown) {
      printf("[cluster] demo item %d: %s\n", item, nav.road.c_str());
      demoShown = item;
    }
    current = demoSource = true;
  } else {
    if (demoRunning) {
      printf("[cluster] demo end\n");
      demoRunning = false;
      demoStart = 0;
      demoShown = -1;
    }
    readNav(g_paths.navState, wallSec(), &nav, &current);
  }
  const bool yielding = now < g_zemUntil.load();
  const int zem = g_zemResults.load();
  if (zem != lastZemCount) {
    if (!wasYielding) printf("[cluster] Kivo navigation draws: yielding\n");
    lastZemCount = zem;
  }
  wasYielding = yielding;
  // Demo sources need no running session, the real record does.
  const bool active = !yielding && current && (nav.status == 1 || nav.status == 3) &&
                      (demoSource || sessionRunning(g_paths.sessionState));
  if (!mapFile && !demo && g_probe17.load() != probeSeen) {
    printf("[cluster] late layout answer\n");
    probeSeen = g_probe17.load();
    if (probeSeen == 2) smallLayout();
    applyStyle();
    settled = true;
    // Under the new layout the old drawing state is void. Clearing shown makes an active guidance
    // go through show() again further down in this cycle.
    if (shown) {
      g_front = 0;
      shown = false;
    }
  }
  if (!fieldCheckDone && !mapFile && !demoSource && g_probe17.load() == 2 && !active && !shown &&
      !yielding &&
      !fileExists(g_paths.file("cluster.fields"))) {
    if (fieldCheck()) applyStyle();
    fieldCheckDone = true;
    return false;
  }
  if (active) {
    if (!shown) {
      if (!settled) {
        if (detectLayout()) {
          applyStyle();
          probeSeen = g_probe17.load();
        }
        // Set whatever the second probe gave, so a silent cluster is not asked again at every
        // show().
        settled = true;
      }
      show();
    }
    update(nav, now);
  } else if (shown) {
    if (yielding) {
      printf("[cluster] handing the cluster to the Kivo navigation\n");
      // Nothing is cleared here, since the other navigation is now drawing and hide() would wipe
      // its picture.
      shown = false;
    } else {
      hide();
    }
  }
  return true;
}

void NavLoop::show() {
  printf("[cluster] show (AA navigation active)\n");
  if (g_kivo) {
    if (g_hintSmall && !hintCleared) {
      hintCleared = true;
      clearInst(0x15);
      clearInst(0x16);
      visible(0x15, false);
      visible(0x16, false);
    }
    clearInst(kDraw);
    clearInst(kOther);
    g_front = 0;
    visible(kArea, true);
  } else {
    visible(kOther, false);
    clearInst(kDraw);
    visible(kLanesAlt, false);
    clearInst(kLanes);
    visible(kArea, true);
    visible(kDraw, true);
    visible(kLanes, true);
  }
  visible(kStreet, true);
  visible(kDist.load(), true);
  visible(kUnit, true);
  // A value different from any real lane text, the empty one included, so the first update()
  // passes the lane comparison.
  lastLanes = "\x01";
  fields.resetShown();
  lastType = -1000;
  shown = true;
}

void NavLoop::update(const Nav& nav, int64_t now) {
  // One key for both kinds of direction. The offset keeps them apart: an angle of 90 gives 90, a
  // turn of 90 degrees gives 100090, and neither given leaves -999.
  long long turnKey = -999;
  if (nav.hasAngle)
    turnKey = nav.angle;
  else if (nav.turnDeg != 1000)
    turnKey = nav.turnDeg + 100000LL;
  if (nav.type != lastType || turnKey != lastTurnKey || nav.lanes != lastLanes) {
    printf("[cluster] big arrow: type %d turn %d (%lld m), next: type %d '%s'\n", nav.type,
           nav.turnDeg == 1000 ? -1 : nav.turnDeg, nav.distM, nav.type2, nav.road2.c_str());
    const std::vector<Lane> lanes = parseLanes(nav.lanes);
    if (g_kivo) {
      // Draws into the instance that is not in front and swaps when it is complete, so the old
      // arrow stays visible meanwhile. Right after show() g_front is 0, which makes kDraw the
      // first target; then the two take turns. The old front may be cleared only after the swap.
      const int back = g_front == kDraw ? kOther : kDraw;
      const int shownInst = back == kDraw ? kOther : kDraw;
      clearInst(back);
      g_inst = back;
      g_item = 0;
      lineWidth(back, 6);
      fitShapes(nav.type, nav.hasAngle, nav.angle, nav.turnDeg);
      send(kFktSwap, swapPayload(shownInst, back), kTxCall);
      if (g_front != 0) clearInst(g_front);
      g_front = back;
      g_inst = kDraw;
      if (!sizeAsked) {
        sizeAsked = true;
        send(kFktImageSize, imageSizePayload(back), kTxCall);
      }
    } else {
      clearInst(kDraw);
      g_inst = kDraw;
      g_item = 128;
      colour(kDraw, kColourWhite);
      lineWidth(kDraw, 6);
      drawManeuver(nav.type, nav.hasAngle, nav.angle, nav.turnDeg);
    }
    if (nav.lanes != lastLanes && kLanes != kNone) drawLanes(lanes, nav.lanes, kLanes, kDraw);
    lastLanes = nav.lanes;
    lastTurnKey = turnKey;
  }
  fieldUpdate(fields, nav, now, countdown);
  lastType = nav.type;
}

void NavLoop::hide() {
  printf("[cluster] hide\n");
  clearInst(kDraw);
  fieldText(kStreet, "");
  fieldText(kDist.load(), "");
  fieldText(kUnit, "");
  if (g_kivo) {
    clearInst(kOther);
    g_front = 0;
  }
  visible(kIconA, false);
  visible(kIconB, false);
  clearInst(kLanes);
  visible(kLanes, false);
  visible(kBar, false);
  visible(kArea, false);
  shown = false;
}

void NavLoop::end() {
  // While the other navigation is drawing the cluster is left as it is.
  if (shown && !(nowMs() < g_zemUntil.load())) {
    if (g_kivo) clearInst(kOther);
    clearInst(kDraw);
    fieldText(kStreet, "");
    fieldText(kDist.load(), "");
    fieldText(kUnit, "");
    visible(kIconA, false);
    visible(kIconB, false);
    clearInst(kLanes);
    visible(kLanes, false);
    visible(kBar, false);
    visible(kArea, false);
    sleepMs(300);
  }
  printf("[cluster] end\n");
  fflush(stdout);
}

}  // namespace vyn::cluster
