# Warning flags for the project's own targets (never for dependencies).
function(vexa_codegen_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
    -Wcast-align -Wcast-qual -Wold-style-cast -Wformat=2 -Woverloaded-virtual -Wnull-dereference
    -Wimplicit-fallthrough)
  if(VEXA_CODEGEN_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# GCC 12 at -O2 (the release build) reports false positives inside the
# standard library where it inlines it into some of our sources:
#  - -Wnull-dereference in std::vector's growth (_M_realloc_insert, insert),
#    element access and std::variant's visitation, for pointers the library
#    never lets be null;
#  - -Wrestrict in the memcpy of std::string::insert inlined from
#    `"text" + std::string` (an overlap that cannot happen; later GCCs no
#    longer report it);
#  - -Wmaybe-uninitialized for the payload of an engaged std::optional or
#    std::variant copied after its check.
# The warnings stay on everywhere else; each source where one arises is named
# with the warning it silences (paths relative to the calling folder).
function(vexa_codegen_quiet_gcc12 warning)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS "-Wno-${warning}")
  endif()
endfunction()
