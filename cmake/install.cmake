# Install rules and the exported CMake package: after `cmake --install`, a host
# project finds the library with `find_package(vexa_codegen)` and links
# `vexa_codegen::vexa_codegen`. A project that embeds this one and sets
# CMAKE_SKIP_INSTALL_RULES gets none of them.
if(CMAKE_SKIP_INSTALL_RULES)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Two components: vexa_codegen_Runtime is what a program linked against the
# shared library needs to run; vexa_codegen_Development adds the headers, the
# static library or the shared library's link name, and the package files.
install(TARGETS vexa_codegen
  EXPORT vexa_codegen_targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vexa_codegen_Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT vexa_codegen_Runtime
    NAMELINK_COMPONENT vexa_codegen_Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT vexa_codegen_Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vexa_codegen
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT vexa_codegen_Development
  FILES_MATCHING PATTERN "*.hpp"
  PATTERN onnx EXCLUDE)
install(EXPORT vexa_codegen_targets
  FILE vexa_codegen-targets.cmake
  NAMESPACE vexa_codegen::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vexa_codegen
  COMPONENT vexa_codegen_Development)

# The ONNX importer is the package's component `onnx` (find_package(vexa_codegen
# COMPONENTS onnx)), installed as the install component vexa_codegen_Onnx: its
# library, its header and its targets file.
if(TARGET vexa_codegen_onnx)
  install(TARGETS vexa_codegen_onnx
    EXPORT vexa_codegen_onnx_targets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vexa_codegen_Onnx
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT vexa_codegen_Onnx NAMELINK_COMPONENT vexa_codegen_Onnx
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT vexa_codegen_Onnx
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vexa_codegen/onnx
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vexa_codegen
    COMPONENT vexa_codegen_Onnx)
  install(EXPORT vexa_codegen_onnx_targets
    FILE vexa_codegen-onnx-targets.cmake
    NAMESPACE vexa_codegen::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vexa_codegen
    COMPONENT vexa_codegen_Onnx)
endif()

# The library links oneTBB, and with VEXA_CODEGEN_PARALLEL_STD_THREADS the
# thread library, privately. A shared library keeps them to itself; a static
# one hands them on to every program that links it, so its package has to find
# them for the host project.
set(vexa_codegen_package_dependencies "")
get_target_property(vexa_codegen_type vexa_codegen TYPE)
if(vexa_codegen_type STREQUAL "STATIC_LIBRARY")
  list(APPEND vexa_codegen_package_dependencies TBB)
  if(VEXA_CODEGEN_PARALLEL_STD_THREADS)
    list(APPEND vexa_codegen_package_dependencies Threads)
  endif()
endif()

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/vexa_codegen-config.cmake.in
  ${PROJECT_BINARY_DIR}/vexa_codegen-config.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vexa_codegen)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/vexa_codegen-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/vexa_codegen-config.cmake
  ${PROJECT_BINARY_DIR}/vexa_codegen-config-version.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vexa_codegen
  COMPONENT vexa_codegen_Development)
