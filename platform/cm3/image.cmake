# What every Cortex-M3 image of this firmware shares, included by the boards'
# cross projects (platform/qemu, platform/stm32f1): the repository root as
# ROOT, the host build's generated headers, the C++ standard, the core's
# flags, and cJSON of the host's version from Debian's source package
# (cjson_target, CJSON_DIR).
get_filename_component(ROOT ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(SPORE_GENERATED_DIR "" CACHE PATH "Folder of the host build's generated headers (build_settings.h)")
if(NOT EXISTS ${SPORE_GENERATED_DIR}/build_settings.h)
  message(FATAL_ERROR "build_settings.h not found in SPORE_GENERATED_DIR='${SPORE_GENERATED_DIR}'")
endif()

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

set(CPU_FLAGS -mcpu=cortex-m3 -mthumb)
# -fstack-usage and -fcallgraph-info=su leave each object's frame sizes and
# calls next to it, for the stack budget.
add_compile_options(${CPU_FLAGS} -Os -g -ffunction-sections -fdata-sections -fstack-usage -fcallgraph-info=su
                    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions> $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>
                    $<$<COMPILE_LANGUAGE:CXX>:-fno-threadsafe-statics> $<$<COMPILE_LANGUAGE:CXX>:-fno-use-cxa-atexit>)
add_link_options(${CPU_FLAGS} -nostartfiles -Wl,--gc-sections -Wl,--no-warn-rwx-segments)

# ---- cJSON: the host's version, from Debian's source package ----
set(CJSON_DIR ${CMAKE_BINARY_DIR}/cjson)
add_custom_command(OUTPUT ${CJSON_DIR}/cJSON.c ${CJSON_DIR}/cJSON.h
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CJSON_DIR}
                   COMMAND ${ROOT}/tools/cjson_source.sh ${CJSON_DIR}
                   COMMENT "cJSON source of the host's version")
add_custom_target(cjson_source DEPENDS ${CJSON_DIR}/cJSON.c ${CJSON_DIR}/cJSON.h)
add_library(cjson_target OBJECT ${CJSON_DIR}/cJSON.c)
add_dependencies(cjson_target cjson_source)
target_compile_options(cjson_target PRIVATE -w)
