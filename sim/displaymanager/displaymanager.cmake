# The display manager device for tests: a FIFO in $SIM_DIR and a reader that logs its commands.
add_library(vyn_sim_displaymanager STATIC ${CMAKE_CURRENT_LIST_DIR}/displaymanager_recorder.cpp)
target_include_directories(vyn_sim_displaymanager PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_sim_displaymanager PUBLIC Threads::Threads)
