# The simulated phone's service channels (test equipment), attached to the phone engine through
# its message handler.
add_library(vyn_sim_aa_channels STATIC ${CMAKE_CURRENT_LIST_DIR}/aa_phone_channels.cpp)
target_include_directories(vyn_sim_aa_channels PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_sim_aa_channels PUBLIC vyn_sim_aa_phone)
