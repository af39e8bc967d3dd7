cmake_minimum_required(VERSION 3.25)
# Prints the firmware's sources, one a line, each with the include folders of
# its layer: "<source>;<include>;<include>...", in link order. For scripts:
#   cmake -DROOT=<repository root> -P cmake/firmware_list.cmake
include(${CMAKE_CURRENT_LIST_DIR}/firmware.cmake)
foreach(layer ${SPORE_FW_LINK_ORDER})
  spore_fw_layer_sources(sources ${ROOT} ${layer})
  spore_fw_layer_includes(includes ${ROOT} ${layer})
  foreach(src ${sources})
    message(NOTICE "${src};${includes}")
  endforeach()
endforeach()
