# The tests stretch their waits for work by at most this factor (tests/support/waits.h: twice under
# the sanitizers, times at most 4 for the processors' load). A test's ctest limit is its base times
# the same factor, so that the limit stays above the waits on a slow machine.
if(QIB_SANITIZE OR QIB_TSAN)
    set(QIB_TEST_WAIT_CAP 8)
else()
    set(QIB_TEST_WAIT_CAP 4)
endif()

# qib_test_timeout(<variable> <seconds>): the ctest limit for a test whose base limit is seconds.
function(qib_test_timeout var seconds)
    math(EXPR t "${seconds} * ${QIB_TEST_WAIT_CAP}")
    set(${var} ${t} PARENT_SCOPE)
endfunction()

# qib_add_tests(<name> <dir> [LIBS libs...] [TIMEOUT seconds])
# One GoogleTest binary per folder; every discovered test carries a TIMEOUT (120 s by default,
# stretched as above).
function(qib_add_tests name dir)
    cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    qib_test_timeout(ARG_TIMEOUT ${ARG_TIMEOUT})
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp ${dir}/*_fixture.cpp)
    if(NOT srcs)
        return()
    endif()
    find_package(GTest REQUIRED)
    add_executable(${name} ${srcs})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} qib_core GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
        DISCOVERY_TIMEOUT 120
        PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# qib_add_sources(<target> <dir>): every .cpp of a subsystem folder joins the target.
function(qib_add_sources target dir)
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    target_sources(${target} PRIVATE ${srcs})
endfunction()

# qib_killshim(<target>): the target may preload tests/support/killshim.c into processes it starts
# (QIB_KILLSHIM_PRELOAD: the sanitizer runtimes first when there are any, then the shim).
function(qib_killshim target)
    if(NOT TARGET qib-killshim)
        add_library(qib-killshim MODULE ${CMAKE_SOURCE_DIR}/tests/support/killshim.c)
        target_link_libraries(qib-killshim PRIVATE dl)
    endif()
    add_dependencies(${target} qib-killshim)
    target_compile_definitions(${target} PRIVATE
        QIB_KILLSHIM_PRELOAD="$<TARGET_PROPERTY:qib-java,QIB_PRELOAD>:$<TARGET_FILE:qib-killshim>")
endfunction()

# qib_e2e_harness(<target> <module target>): the target starts daemons through tests/e2e/harness.cpp,
# which installs modules from the folder the module target is built in and keeps the daemon's
# identity in <current binary folder>/identity. Every program that compiles the harness comes here,
# so none misses a definition it needs.
function(qib_e2e_harness target module)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e/harness.cpp)
    add_dependencies(${target} qibraned ${module})
    target_compile_definitions(${target} PRIVATE
        QIB_QIBRANED_PATH="$<TARGET_FILE:qibraned>"
        QIB_MODULES_DIR="$<TARGET_FILE_DIR:${module}>"
        QIB_E2E_CACHE_DIR="${CMAKE_CURRENT_BINARY_DIR}/identity")
    qib_killshim(${target})
endfunction()
