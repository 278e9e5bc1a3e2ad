# The car-data page's property values (UTF-16 texts from the car's data service) and the lines
# composed from them.
vyn_fuzz_target(hmi_cardata_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/hmi_cardata_fuzz.cpp
                ${PROJECT_SOURCE_DIR}/hmi_plugins/cardata/cardata.cpp
                LIBS vyn_hmi_clock vyn_hmi_plugin_util AppFramework.A vyn_zem_api RUNS 5000)
target_include_directories(hmi_cardata_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/hmi_plugins/cardata)
