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
# (sorted); its headers are those of its include folders. A layer sees the
# include folders of the layers it names as BELOW (and of theirs), so an
# include of a higher layer's header does not compile.
#
#   platform          the platform's API (platform/include) and its parts
#   drivers storage update   the board's drivers, the settings store, the download
#   app_state         the state record and bounded text fields
#   app_io            output lines, PWM, the screen and DTU links, the reports
#   app_sensing       the sensors and the probe
#   app_machine       the mechanics and the slide stage
#   app_core          the settings, the work time, the download arming
#   app_logic         the cycles, the motion thread, the command and event
#                     handlers, the boot flow
#   app_main          main()
set(SPORE_FW_LAYERS platform drivers storage update
                    app_state app_io app_sensing app_machine app_core app_logic app_main)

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

set(SPORE_FW_app_state_FOLDERS applications/state)
set(SPORE_FW_app_state_INCLUDES applications/state)
set(SPORE_FW_app_state_BELOW platform storage update)

set(SPORE_FW_app_io_FOLDERS applications/io)
set(SPORE_FW_app_io_INCLUDES applications/io)
set(SPORE_FW_app_io_BELOW app_state)

set(SPORE_FW_app_sensing_FOLDERS applications/sensing)
set(SPORE_FW_app_sensing_INCLUDES applications/sensing)
set(SPORE_FW_app_sensing_BELOW app_io)

set(SPORE_FW_app_machine_FOLDERS applications/machine)
set(SPORE_FW_app_machine_INCLUDES applications/machine)
set(SPORE_FW_app_machine_BELOW app_sensing)

set(SPORE_FW_app_core_FOLDERS applications/core)
set(SPORE_FW_app_core_INCLUDES applications/core)
set(SPORE_FW_app_core_BELOW app_machine)

set(SPORE_FW_app_logic_FOLDERS applications/logic)
set(SPORE_FW_app_logic_INCLUDES applications/logic)
set(SPORE_FW_app_logic_BELOW app_core)

set(SPORE_FW_app_main_FOLDERS applications)
set(SPORE_FW_app_main_INCLUDES "")
set(SPORE_FW_app_main_BELOW app_logic)

# Link order of the layers. The registration tables (shell commands,
# initialisation functions) follow it: within one level, entries run in the
# order of the objects in the link, and within a layer in the order of its
# sorted sources. The application's layers come first, lowest first, then
# the drivers, the platform, the store and the download: the order the
# tables had when the sources were one sorted list. Pinned by a test
# (tests/boot/init_order_test.cpp).
set(SPORE_FW_LINK_ORDER app_state app_io app_sensing app_machine app_core app_logic app_main
                        drivers platform storage update)

# spore_fw_below(<var> <layer>): every layer below <layer>, near ones first.
function(spore_fw_below var layer)
  set(result "")
  set(todo ${SPORE_FW_${layer}_BELOW})
  while(todo)
    list(POP_FRONT todo l)
    if(NOT l IN_LIST result)
      list(APPEND result ${l})
      list(APPEND todo ${SPORE_FW_${l}_BELOW})
    endif()
  endwhile()
  set(${var} ${result} PARENT_SCOPE)
endfunction()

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
  spore_fw_below(below ${layer})
  foreach(l ${layer} ${below})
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

# The arrows the call graph check lets stand: none (the board's flash driver
# hands its tables and its chip to the flash libraries at start-up).
set(SPORE_FW_ALLOWED_CALLS "")

# spore_fw_callgraph_test(<name> <root> <prefix>): a test that runs
# tools/callgraph.sh on the objects of the layer libraries <prefix>_<layer>.
function(spore_fw_callgraph_test name root prefix)
  set(args "")
  set(dirs "")
  foreach(layer ${SPORE_FW_LAYERS})
    list(JOIN SPORE_FW_${layer}_FOLDERS "," folders)
    list(APPEND args -L ${folders})
    list(APPEND dirs ${CMAKE_BINARY_DIR}/CMakeFiles/${prefix}_${layer}.dir)
  endforeach()
  foreach(a ${SPORE_FW_ALLOWED_CALLS})
    list(APPEND args -A ${a})
  endforeach()
  add_test(NAME ${name} COMMAND ${root}/tools/callgraph.sh ${args} ${dirs})
endfunction()

# Combines firmware objects into one object whose writable data the board
# restores at every boot (tools/fw_combine.sh).
#   spore_fw_combine(OUTPUT COMMENT OBJECTS...)
function(spore_fw_combine output comment)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/fw_combine.sh ${CMAKE_LINKER} ${CMAKE_OBJCOPY}
            ${CMAKE_SOURCE_DIR}/tools/fw_link.ld ${output} ${ARGN}
    DEPENDS ${ARGN} ${CMAKE_SOURCE_DIR}/tools/fw_combine.sh ${CMAKE_SOURCE_DIR}/tools/fw_link.ld
    COMMAND_EXPAND_LISTS
    COMMENT "${comment}")
endfunction()
