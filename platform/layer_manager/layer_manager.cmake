# Stand-in for the layer manager tool: prints the screen size that SIM_SCREEN_SIZE names.
vyn_platform_tool(LayerManagerControl ${CMAKE_CURRENT_LIST_DIR}/LayerManagerControl.sh)
