# The layers of the code base as CMake libraries, from the table in
# cmake/layers.txt (read once, here).
#
# vexa_codegen_add_layer(<library> SOURCES ...) makes the object library
# vexa_codegen_<library> of one layer: it links the layer below it and nothing
# else, and every source must belong to one of the layer's modules. The layers
# of the core library are combined into the one library vexa_codegen.
#
# With VEXA_CODEGEN_CHECK_LAYERS each layer is also linked as a shared library
# of its own objects (vexa_codegen_<library>_linked) against the shared
# libraries of the layers below it, allowing no undefined symbol: a layer that
# calls into a layer above it fails to link.
include_guard(GLOBAL)

set(VEXA_CODEGEN_LAYER_TABLE "${CMAKE_CURRENT_LIST_DIR}/layers.txt")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VEXA_CODEGEN_LAYER_TABLE}")

set(VEXA_CODEGEN_MODULES "")
file(STRINGS "${VEXA_CODEGEN_LAYER_TABLE}" vexa_codegen_layer_rows REGEX "^[0-9]")
foreach(row IN LISTS vexa_codegen_layer_rows)
  string(REGEX REPLACE "[ \t]+" ";" fields "${row}")
  list(POP_FRONT fields number library)
  foreach(module IN LISTS fields)
    list(APPEND VEXA_CODEGEN_MODULES "${module}")
    set("VEXA_CODEGEN_LAYER_OF_${module}" "${number}")
  endforeach()
  if(NOT library STREQUAL "-")
    set("VEXA_CODEGEN_LAYER_${library}" "${number}")
    set("VEXA_CODEGEN_LIBRARY_OF_LAYER_${number}" "${library}")
  endif()
endforeach()

# The module of `source` (a path below src/ or include/vexa_codegen/, or from
# the top of the repository): the longest module of the table that is the
# path without its extension or a folder above it; empty when none is.
function(vexa_codegen_module_of source out)
  string(REGEX REPLACE "\\.[^./]*$" "" path "${source}")
  set(best "")
  foreach(module IN LISTS VEXA_CODEGEN_MODULES)
    string(LENGTH "${module}" length)
    string(LENGTH "${best}" best_length)
    if(length GREATER best_length AND (path STREQUAL module OR path MATCHES "^${module}/"))
      set(best "${module}")
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# Fails the configuration when one of the sources (paths relative to the
# calling folder, where module paths start) belongs to no module of the layer
# of `library`.
function(vexa_codegen_check_layer_sources library)
  set(layer "${VEXA_CODEGEN_LAYER_${library}}")
  if(layer STREQUAL "")
    message(FATAL_ERROR "cmake/layers.txt has no layer with the library ${library}")
  endif()
  foreach(source IN LISTS ARGN)
    if(source MATCHES "^\\$<")
      continue()
    endif()
    vexa_codegen_module_of("${source}" module)
    if(module STREQUAL "")
      message(FATAL_ERROR "${source}: no module of cmake/layers.txt holds this source of layer ${layer} (${library})")
    endif()
    if(NOT VEXA_CODEGEN_LAYER_OF_${module} EQUAL layer)
      message(FATAL_ERROR "${source}: the module ${module} is on layer ${VEXA_CODEGEN_LAYER_OF_${module}}, "
                          "not on layer ${layer} (${library})")
    endif()
  endforeach()
endfunction()

# The library of the nearest layer below `layer` that this build makes, or
# empty when there is none.
function(vexa_codegen_layer_below layer out)
  set(below "")
  math(EXPR number "${layer} - 1")
  while(number GREATER 0)
    set(library "${VEXA_CODEGEN_LIBRARY_OF_LAYER_${number}}")
    if(NOT library STREQUAL "" AND TARGET vexa_codegen_${library})
      set(below "${library}")
      break()
    endif()
    math(EXPR number "${number} - 1")
  endwhile()
  set(${out} "${below}" PARENT_SCOPE)
endfunction()

# One layer of the core library (see the top of this file). Sources are paths
# relative to the calling folder, src/.
function(vexa_codegen_add_layer library)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES")
  vexa_codegen_check_layer_sources(${library} ${arg_SOURCES})
  set(target vexa_codegen_${library})
  add_library(${target} OBJECT ${arg_SOURCES})
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  vexa_codegen_set_warnings(${target})
  vexa_codegen_layer_below("${VEXA_CODEGEN_LAYER_${library}}" below)
  if(NOT below STREQUAL "")
    target_link_libraries(${target} PUBLIC vexa_codegen_${below})
  endif()
  if(VEXA_CODEGEN_CHECK_LAYERS)
    add_library(${target}_linked SHARED $<TARGET_OBJECTS:${target}>)
    target_link_options(${target}_linked PRIVATE LINKER:--no-undefined)
    if(NOT below STREQUAL "")
      target_link_libraries(${target}_linked PUBLIC vexa_codegen_${below}_linked)
    endif()
  endif()
endfunction()
