# The entry plug-in built into its fuzz targets, with the framework stand-in.
set(_vyn_entry_sources ${PROJECT_SOURCE_DIR}/hmi_plugins/entry/entry.cpp
                       ${PROJECT_SOURCE_DIR}/hmi_plugins/entry/entry_keeping.cpp)
set(_vyn_entry_libs vyn_hmi_clock vyn_hmi_plugin_util vyn_common AppFramework.A vyn_zem_api
                    Threads::Threads)
# The session state file's text as the entry plug-in takes it.
vyn_fuzz_target(hmi_entry_status_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/hmi_entry_status_fuzz.cpp
                ${_vyn_entry_sources} LIBS ${_vyn_entry_libs} RUNS 5000)
target_include_directories(hmi_entry_status_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/hmi_plugins/entry)
# The entry plug-in's HMI events: page parcels, car data values and the tasks they post.
vyn_fuzz_target(hmi_entry_events_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/hmi_entry_events_fuzz.cpp
                ${_vyn_entry_sources} LIBS ${_vyn_entry_libs} RUNS 5000)
