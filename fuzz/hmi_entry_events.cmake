# The entry plug-in's HMI events: page parcels, car data values and the tasks they post.
vyn_fuzz_target(hmi_entry_events_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/hmi_entry_events_fuzz.cpp
                ${PROJECT_SOURCE_DIR}/hmi_plugins/entry/entry.cpp
                ${PROJECT_SOURCE_DIR}/hmi_plugins/entry/entry_keeping.cpp
                LIBS vyn_hmi_clock vyn_hmi_plugin_util vyn_common AppFramework.A vyn_zem_api
                     Threads::Threads RUNS 5000)
target_include_directories(hmi_entry_events_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/hmi_plugins/entry)
