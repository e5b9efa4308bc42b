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
