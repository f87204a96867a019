# zarv_add_test(TARGET SOURCES src... [LIBS lib...] [SANDBOX arg...] [TIMEOUT seconds])
#
# Builds a GoogleTest binary and registers each of its tests with CTest. Every
# test, and the listing of tests, runs in a sandbox of its own (scripts/sandbox
# with the given SANDBOX options), so tests may use the programs' fixed paths
# and port and still run in parallel.
include(GoogleTest)
find_package(GTest REQUIRED)

set(ZARV_SANDBOX ${PROJECT_SOURCE_DIR}/scripts/sandbox)

# Under emulation a test cannot make itself a child subreaper (the e2e fixture
# needs that): a small host program does it before exec'ing the emulator.
if(CMAKE_CROSSCOMPILING)
    find_program(ZARV_HOST_CC NAMES cc gcc REQUIRED)
    set(ZARV_SUBREAPER ${CMAKE_BINARY_DIR}/host/zarv-subreaper)
    set(subreaper_src ${PROJECT_SOURCE_DIR}/tests/e2e/support/subreaper.c)
    add_custom_command(OUTPUT ${ZARV_SUBREAPER}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
        COMMAND ${ZARV_HOST_CC} -O2 -Wall -Wextra -Werror -o ${ZARV_SUBREAPER} ${subreaper_src}
        DEPENDS ${subreaper_src}
        COMMENT "Building the host program zarv-subreaper")
    add_custom_target(zarv_host_subreaper DEPENDS ${ZARV_SUBREAPER})
endif()

function(zarv_add_test target)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;SANDBOX" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    add_executable(${target} ${T_SOURCES})
    target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
    # In a cross build the test runs through the toolchain's
    # CMAKE_CROSSCOMPILING_EMULATOR, and one on the daemon fixture through
    # zarv-subreaper first. A test that does not reap orphans is no subreaper:
    # the sandbox's init reaps them, as in a native run.
    set(runner ${ZARV_SANDBOX} ${T_SANDBOX} --)
    if(CMAKE_CROSSCOMPILING)
        if(zarv_e2e_support IN_LIST T_LIBS)
            list(APPEND runner ${ZARV_SUBREAPER})
            add_dependencies(${target} zarv_host_subreaper)
        endif()
        list(APPEND runner ${CMAKE_CROSSCOMPILING_EMULATOR})
    endif()
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${runner}")
    # The bridge is preloaded ahead of the sanitizer runtime; let that run.
    gtest_discover_tests(${target}
        DISCOVERY_TIMEOUT 120
        PROPERTIES TIMEOUT ${T_TIMEOUT}
                   ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1")
endfunction()
