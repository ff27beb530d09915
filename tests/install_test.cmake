# Installs a build into a scratch prefix, builds examples/consumer against the
# installed package and checks what the consumer and the installed tool print.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=...
#         -DCXX_COMPILER=... -DBUILD_TYPE=... -DEXPECTED=... -P install_test.cmake
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR CXX_COMPILER EXPECTED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_test: ${var} not set")
  endif()
endforeach()

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install_test: ${what} failed (${rc})\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(consumer_build ${WORK_DIR}/consumer)
file(REMOVE_RECURSE ${WORK_DIR})

run_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Headers only, and only the library's: no sources, no tables, nothing of the tool.
file(GLOB_RECURSE installed RELATIVE ${prefix}/include ${prefix}/include/*)
set(stray ${installed})
list(FILTER stray EXCLUDE REGEX "^quorvant/.*\\.hpp$")
if(stray)
  message(FATAL_ERROR "install_test: unexpected files under include/: ${stray}")
endif()
set(internal ${installed})
list(FILTER internal INCLUDE REGEX "/detail/")
if(internal)
  message(FATAL_ERROR "install_test: internal headers installed: ${internal}")
endif()
if(NOT EXISTS ${prefix}/include/quorvant/commerce/commerce.hpp)
  message(FATAL_ERROR "install_test: include/quorvant/commerce/commerce.hpp not installed")
endif()

run_step("configure consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/consumer -B ${consumer_build}
         -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
         -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON)
run_step("build consumer" ${CMAKE_COMMAND} --build ${consumer_build})
run_step("run consumer" ${consumer_build}/quorvant_consumer)
file(READ ${EXPECTED} expected)
if(NOT step_output STREQUAL expected)
  message(FATAL_ERROR "install_test: consumer output differs\n--- got:\n${step_output}--- expected:\n${expected}")
endif()

# The same consumer built with pkg-config alone.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig:${prefix}/lib64/pkgconfig:${prefix}/lib/x86_64-linux-gnu/pkgconfig")
run_step("pkg-config" ${PKG_CONFIG} --cflags --libs quorvant-commerce)
string(STRIP "${step_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run_step("build consumer with pkg-config" ${CXX_COMPILER} ${SOURCE_DIR}/examples/consumer/main.cpp
         -o ${WORK_DIR}/pc_consumer ${pc_flags})
run_step("run pkg-config consumer" ${WORK_DIR}/pc_consumer)
if(NOT step_output STREQUAL expected)
  message(FATAL_ERROR "install_test: pkg-config consumer output differs\n--- got:\n${step_output}")
endif()

run_step("run installed tool" ${prefix}/bin/quorvant-commerce unwrap "https://www.example.com/a?utm_source=x&id=1")
if(NOT step_output STREQUAL "https://www.example.com/a?id=1\n")
  message(FATAL_ERROR "install_test: installed tool printed '${step_output}'")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "install_test: passed")
