# The simulated phone's sound and microphone (phone_audio.h), used by the bus simulator.
add_library(vyn_sim_phone_audio STATIC ${CMAKE_CURRENT_LIST_DIR}/phone_audio.cpp)
target_include_directories(vyn_sim_phone_audio PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_sim_phone_audio PUBLIC vyn_sim_aa_channels Threads::Threads)
