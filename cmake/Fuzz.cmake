# libFuzzer build: every library is instrumented for coverage and checked by AddressSanitizer and
# UndefinedBehaviorSanitizer; only the fuzz targets link libFuzzer's driver (tessaly_fuzz_target).
# Undefined behaviour stops the run like a crash does, so that no report scrolls by unseen.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TESSALY_BUILD_FUZZ needs clang (libFuzzer); use the fuzz preset")
endif()
set(TESSALY_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(TESSALY_BUILD_BENCH OFF CACHE BOOL "" FORCE)
set(TESSALY_BUILD_TOOLS OFF CACHE BOOL "" FORCE)

set(TESSALY_FUZZ_SANITIZERS address,undefined)
add_compile_options(-fsanitize=fuzzer-no-link,${TESSALY_FUZZ_SANITIZERS} -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=${TESSALY_FUZZ_SANITIZERS})

function(tessaly_fuzz_target name)
    add_executable(${name} ${ARGN})
    tessaly_target_defaults(${name})
    set_target_properties(${name} PROPERTIES AUTOMOC OFF RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
endfunction()
