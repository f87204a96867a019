# zarv_add_test(TARGET SOURCES src... [LIBS lib...] [SANDBOX arg...] [TIMEOUT seconds])
#
# Builds a GoogleTest binary and registers each of its tests with CTest. Every
# test, and the listing of tests, runs in a sandbox of its own (scripts/sandbox
# with the given SANDBOX options), so tests may use the programs' fixed paths
# and port and still run in parallel.
include(GoogleTest)
find_package(GTest REQUIRED)

set(ZARV_SANDBOX ${PROJECT_SOURCE_DIR}/scripts/sandbox)

function(zarv_add_test target)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;SANDBOX" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    add_executable(${target} ${T_SOURCES})
    target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    set_target_properties(${target} PROPERTIES
        CROSSCOMPILING_EMULATOR "${ZARV_SANDBOX};${T_SANDBOX};--")
    # The bridge is preloaded ahead of the sanitizer runtime; let that run.
    gtest_discover_tests(${target}
        DISCOVERY_TIMEOUT 120
        PROPERTIES TIMEOUT ${T_TIMEOUT}
                   ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1")
endfunction()
