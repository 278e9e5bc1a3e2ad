# vyn_sim_hmi: the test-only HMI process that loads the plug-ins (it exports its clock to the
# plug-ins' test builds).
vyn_program(vyn_sim_hmi SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_hmi.cpp
            LIBS AppFramework.A vyn_zem_api vyn_common ${CMAKE_DL_LIBS} Threads::Threads)
set_target_properties(vyn_sim_hmi PROPERTIES ENABLE_EXPORTS ON)
target_include_directories(vyn_sim_hmi PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_library(vyn_sim_hmi_clock_api INTERFACE)
target_include_directories(vyn_sim_hmi_clock_api INTERFACE ${CMAKE_CURRENT_LIST_DIR})
