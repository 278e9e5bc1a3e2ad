# The cluster program's outside input: the cluster's answers through its tap and the files it
# reads, each with what the program does next.
vyn_fuzz_target(cluster_inputs_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cluster_inputs_fuzz.cpp
                LIBS vyn_cluster_nav RUNS 5000)
