# One static library per subsystem folder, sources found by glob so that
# adding a file never needs an edit here.
function(kesta_add_library name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    # Program entries (*_main.cpp) are linked into executables, not the library.
    list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
    if(srcs)
        add_library(kesta_${name} STATIC ${srcs})
        target_include_directories(kesta_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(kesta_${name} PUBLIC ${ARG_DEPS})
    else()
        add_library(kesta_${name} INTERFACE)
        target_include_directories(kesta_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(kesta_${name} INTERFACE ${ARG_DEPS})
    endif()
    add_library(kesta::${name} ALIAS kesta_${name})
endfunction()

# A GoogleTest executable of SOURCES, run from the build's tests folder,
# its tests labelled `label`; every one carries the leak checker's font-cache
# suppressions.
function(kesta_add_gtests name label)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/unit/leak_suppressions.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${name}
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
        PROPERTIES LABELS ${label} ENVIRONMENT "KESTA_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
        DISCOVERY_TIMEOUT 60)
endfunction()

# One GoogleTest executable per folder of tests/unit, labelled "unit".
function(kesta_add_unit_tests name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT srcs)
        return()
    endif()
    kesta_add_gtests(${name}_tests unit SOURCES ${srcs} DEPS ${ARG_DEPS})
    add_dependencies(unit_tests ${name}_tests)
endfunction()

# One ctest per node:test file; the suites start the real binaries themselves.
function(kesta_add_node_tests label)
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.test.mjs)
    foreach(src ${srcs})
        get_filename_component(stem ${src} NAME_WE)
        add_test(NAME ${label}.${stem}
                 COMMAND ${NODE_EXECUTABLE} --test --test-concurrency=1 ${src}
                 WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
        set_tests_properties(${label}.${stem} PROPERTIES LABELS ${label} TIMEOUT 600
            ENVIRONMENT "KESTA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;KESTA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endforeach()
endfunction()
