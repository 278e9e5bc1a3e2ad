# Test equipment for the cluster's pictures (the simulated cluster reuses it): RLE32 decoding, the
# decoding of drawing calls, a rasteriser of the cluster's polylines, a PNG writer on zlib and the
# PNG artefacts that ffmpeg reads back, and a small bitmap font for the texts.
add_library(vyn_sim_cluster STATIC
  ${CMAKE_CURRENT_LIST_DIR}/rle32_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cluster_raster.cpp
  ${CMAKE_CURRENT_LIST_DIR}/png_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/png_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cluster_font.cpp)
target_include_directories(vyn_sim_cluster PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_sim_cluster PUBLIC vyn::zlib vyn_testsupport)

vyn_test(sim_cluster_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/cluster_sim_test.cpp
         ${CMAKE_CURRENT_LIST_DIR}/tests/cluster_font_test.cpp LIBS vyn_sim_cluster)
