# qib_add_tests(<name> <dir> [LIBS libs...] [TIMEOUT seconds])
# One GoogleTest binary per folder; every discovered test carries a TIMEOUT.
function(qib_add_tests name dir)
    cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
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
