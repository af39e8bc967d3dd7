# The firmware's sources, include folders and layers, for every image built
# from them (the host build's firmware object, the Cortex-M3 images, the
# Cortex-M3 compile check). Paths are relative to the repository root.
#
#   include(<root>/cmake/firmware.cmake)
#       sets the lists below (also usable in script mode, cmake -P).
#   spore_firmware_libraries(PREFIX <p> ROOT <root>
#                            [INCLUDES <dir>...] [OPTIONS <flag>...] [DEPENDS <target>...])
#       adds one object library <p>_<layer> per layer, each seeing only the
#       include folders of its own layer and of the layers below it, plus
#       INCLUDES (generated headers, cJSON); compiled with OPTIONS. Sets
#       <p>_OBJECTS in the caller's scope: every layer's objects, in link order.
#
# Layers, lowest first. A layer's sources are the .cpp files of its folders
# (sorted); its headers are those of its include folders.
set(SPORE_FW_LAYERS platform drivers storage update applications)

set(SPORE_FW_platform_FOLDERS platform)
set(SPORE_FW_platform_INCLUDES platform/include)
set(SPORE_FW_platform_BELOW "")

set(SPORE_FW_drivers_FOLDERS drivers)
set(SPORE_FW_drivers_INCLUDES "")
set(SPORE_FW_drivers_BELOW platform)

set(SPORE_FW_storage_FOLDERS storage)
set(SPORE_FW_storage_INCLUDES storage)
set(SPORE_FW_storage_BELOW platform)

set(SPORE_FW_update_FOLDERS update)
set(SPORE_FW_update_INCLUDES update)
set(SPORE_FW_update_BELOW platform)

set(SPORE_FW_applications_FOLDERS applications)
set(SPORE_FW_applications_INCLUDES "")
set(SPORE_FW_applications_BELOW platform drivers storage update)

# Link order of the layers. The registration tables (shell commands,
# initialisation functions) follow it: within one level, entries run in the
# order of the objects in the link, and within a layer in the order of its
# sorted sources. Pinned by the boot tests.
set(SPORE_FW_LINK_ORDER applications drivers platform storage update)

# spore_fw_layer_sources(<var> <root> <layer>): the layer's sources, sorted.
function(spore_fw_layer_sources var root layer)
  set(globs "")
  foreach(folder ${SPORE_FW_${layer}_FOLDERS})
    list(APPEND globs ${root}/${folder}/*.cpp)
  endforeach()
  if(CMAKE_SCRIPT_MODE_FILE)
    file(GLOB sources ${globs})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${globs})
  endif()
  list(SORT sources)
  set(${var} ${sources} PARENT_SCOPE)
endfunction()

# spore_fw_layer_includes(<var> <root> <layer>): the include folders a
# layer's sources see: its own and those of every layer below it.
function(spore_fw_layer_includes var root layer)
  set(dirs "")
  foreach(l ${layer} ${SPORE_FW_${layer}_BELOW})
    foreach(d ${SPORE_FW_${l}_INCLUDES})
      list(APPEND dirs ${root}/${d})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set(${var} ${dirs} PARENT_SCOPE)
endfunction()

# spore_fw_all_includes(<var> <root>): every layer's include folders (for
# tests and tools that look at the firmware from outside).
function(spore_fw_all_includes var root)
  set(dirs "")
  foreach(l ${SPORE_FW_LAYERS})
    foreach(d ${SPORE_FW_${l}_INCLUDES})
      list(APPEND dirs ${root}/${d})
    endforeach()
  endforeach()
  set(${var} ${dirs} PARENT_SCOPE)
endfunction()

function(spore_firmware_libraries)
  cmake_parse_arguments(FW "" "PREFIX;ROOT" "INCLUDES;OPTIONS;DEPENDS" ${ARGN})
  set(objects "")
  foreach(layer ${SPORE_FW_LAYERS})
    spore_fw_layer_sources(sources ${FW_ROOT} ${layer})
    spore_fw_layer_includes(includes ${FW_ROOT} ${layer})
    add_library(${FW_PREFIX}_${layer} OBJECT ${sources})
    target_include_directories(${FW_PREFIX}_${layer} PRIVATE ${includes} ${FW_INCLUDES})
    target_compile_options(${FW_PREFIX}_${layer} PRIVATE ${FW_OPTIONS})
    if(FW_DEPENDS)
      add_dependencies(${FW_PREFIX}_${layer} ${FW_DEPENDS})
    endif()
  endforeach()
  foreach(layer ${SPORE_FW_LINK_ORDER})
    list(APPEND objects $<TARGET_OBJECTS:${FW_PREFIX}_${layer}>)
  endforeach()
  set(${FW_PREFIX}_OBJECTS ${objects} PARENT_SCOPE)
endfunction()
