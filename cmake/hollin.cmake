# hollin_subsystem(NAME DEPS...): the static library of one src/ folder, from every .cpp in it.
function(hollin_subsystem name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(hollin_${name} STATIC ${sources})
  target_include_directories(hollin_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(hollin_${name} PUBLIC ${ARGN})
endfunction()

# hollin_test_binary(NAME LIBS...): one GoogleTest binary from every *_test.cpp in the folder and
# its subfolders (which mirror the subsystem's own), linked with the shared test helpers
# (tests/support), with each case registered in CTest.
function(hollin_test_binary name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${name}_tests ${sources})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${ARGN} hollin_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    HOLLIN_BINARY_DIR="${PROJECT_BINARY_DIR}" HOLLIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()
