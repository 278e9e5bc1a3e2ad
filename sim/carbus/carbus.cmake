# The simulated car bus: a library for tests (every car-bus test's peer) and the program
# vyn_sim_carbus. Devices are C++ objects (carbus_sim.h); script lines in carbus_script.md.
add_library(vyn_sim_carbus_lib STATIC ${CMAKE_CURRENT_LIST_DIR}/carbus_sim.cpp
            ${CMAKE_CURRENT_LIST_DIR}/connmaster_device.cpp)
target_include_directories(vyn_sim_carbus_lib PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_sim_carbus_lib PUBLIC vyn_dsi_wire Threads::Threads)
# The instrument cluster's drawing block (HUDTerminal), script word "hud".
add_library(vyn_sim_hud STATIC ${CMAKE_CURRENT_LIST_DIR}/hud_terminal.cpp)
target_include_directories(vyn_sim_hud PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_sim_hud PUBLIC vyn_sim_carbus_lib vyn_sim_cluster)

add_executable(vyn_sim_carbus ${CMAKE_CURRENT_LIST_DIR}/sim_carbus_main.cpp)
target_link_libraries(vyn_sim_carbus PRIVATE vyn_sim_carbus_lib vyn_sim_hud vyn_common)

vyn_test(sim_carbus_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/carbus_sim_test.cpp
         LIBS vyn_sim_carbus_lib vyn_testsupport)
target_compile_definitions(sim_carbus_tests PRIVATE SIM_CARBUS="$<TARGET_FILE:vyn_sim_carbus>")
add_dependencies(sim_carbus_tests vyn_sim_carbus)
vyn_test(sim_hud_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/hud_terminal_test.cpp
         LIBS vyn_sim_hud vyn_cluster_draw vyn_cluster_picture vyn_testsupport)
