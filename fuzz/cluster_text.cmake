# The cluster's handling of the phone's texts: UTF-8 decoding, both MOST string forms, the road
# number, the street name and the lane list (outside input: the navigation state record).
vyn_fuzz_target(cluster_text_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cluster_text_fuzz.cpp
                LIBS vyn_cluster_draw vyn_cluster_picture)
