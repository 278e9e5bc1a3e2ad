# Copies each object file to DEST under its module name (h264sw_x.cpp.o -> h264sw_x.o).
string(REPLACE "|" ";" _objects "${OBJECTS}")
foreach(obj IN LISTS _objects)
  get_filename_component(name ${obj} NAME)
  string(REGEX REPLACE "\\.cpp\\.o$" ".o" name ${name})
  file(COPY_FILE ${obj} ${DEST}/${name} ONLY_IF_DIFFERENT)
endforeach()
