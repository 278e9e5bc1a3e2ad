# The cluster program's demo file and the demo of all maneuver types drawn from it.
vyn_fuzz_target(cluster_demo_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cluster_demo_fuzz.cpp
                LIBS vyn_cluster_nav RUNS 2000)
