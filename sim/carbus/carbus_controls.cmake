# The car's controls and the cluster list sink as devices of the simulated bus (car_controls.h).
target_sources(vyn_sim_carbus_lib PRIVATE ${CMAKE_CURRENT_LIST_DIR}/car_controls.cpp)
