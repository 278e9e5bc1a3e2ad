# Stand-in of the head unit's NVIDIA multimedia library and the simulated screen it shows on.
add_library(vyn_sim_screen STATIC ${CMAKE_CURRENT_LIST_DIR}/sim_screen.cpp)
target_include_directories(vyn_sim_screen PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_sim_screen PUBLIC vyn_common vyn::ffmpeg Threads::Threads)

# The interface declarations alone, for the presenter.
add_library(vyn_nvvideo_api INTERFACE)
target_include_directories(vyn_nvvideo_api INTERFACE ${CMAKE_CURRENT_LIST_DIR})

vyn_platform_library(nmsdk SOURCES ${CMAKE_CURRENT_LIST_DIR}/nmsdk.cpp LIBS vyn_sim_screen)
