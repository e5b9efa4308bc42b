# Run by the install_consumer test (see CMakeLists.txt beside it) with
# BUILD_DIRECTORY, CONFIG, CONSUMER_SOURCE, SCRATCH, GENERATOR, MAKE_PROGRAM,
# CXX_COMPILER, CXX_FLAGS and EXE_LINKER_FLAGS set. Each step that fails ends
# the test with its output.
cmake_minimum_required(VERSION 3.25)

function(run_step description)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${description} failed (${result}):\n${output}")
  endif()
  message(STATUS "${description}: done")
  set(step_output "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${SCRATCH}")
set(prefix "${SCRATCH}/prefix")
set(consumer_build "${SCRATCH}/build")

set(config_arguments "")
if(CONFIG)
  set(config_arguments --config "${CONFIG}")
endif()
foreach(component IN ITEMS vexa_codegen_Runtime vexa_codegen_Development)
  run_step("install ${component}"
    "${CMAKE_COMMAND}" --install "${BUILD_DIRECTORY}" --prefix "${prefix}" --component ${component}
    ${config_arguments})
endforeach()

# Configures and builds the host project in `source` under `build` against the
# scratch prefix, and sets `variable` to its program `program`.
function(build_consumer description source build program variable)
  run_step("configure ${description}"
    "${CMAKE_COMMAND}" -S "${source}" -B "${build}" -G "${GENERATOR}"
    "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}"
    "-DCMAKE_BUILD_TYPE=${CONFIG}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
    "-DCMAKE_PREFIX_PATH=${prefix}"
    # Only the scratch prefix may provide the package, never another install.
    "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF"
    "-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF")
  run_step("build ${description}" "${CMAKE_COMMAND}" --build "${build}" ${config_arguments})
  find_program(found ${program} PATHS "${build}" "${build}/${CONFIG}" NO_DEFAULT_PATH REQUIRED NO_CACHE)
  set(${variable} "${found}" PARENT_SCOPE)
endfunction()

build_consumer("the consumer" "${CONSUMER_SOURCE}" "${consumer_build}" vexa_codegen_consumer consumer)
# A shared library is found in the prefix; a static one is part of the program.
set(ENV{LD_LIBRARY_PATH} "${prefix}/lib:${prefix}/lib64:$ENV{LD_LIBRARY_PATH}")
run_step("run the consumer" "${consumer}")
if(NOT step_output MATCHES "^planned: [1-9][0-9]* candidates\n$")
  message(FATAL_ERROR "unexpected output of the consumer:\n${step_output}")
endif()

# The importer: its component installed beside the others, and a host project
# that asks the package for it.
if(ONNX_CONSUMER_SOURCE)
  run_step("install vexa_codegen_Onnx"
    "${CMAKE_COMMAND}" --install "${BUILD_DIRECTORY}" --prefix "${prefix}" --component vexa_codegen_Onnx
    ${config_arguments})
  build_consumer("the ONNX consumer" "${ONNX_CONSUMER_SOURCE}" "${SCRATCH}/onnx_build" vexa_codegen_onnx_consumer
                 onnx_consumer)
  run_step("run the ONNX consumer" "${onnx_consumer}" "${ONNX_MODEL}")
  if(NOT step_output MATCHES "^imported: 1 operations\n$")
    message(FATAL_ERROR "unexpected output of the ONNX consumer:\n${step_output}")
  endif()
endif()
