# kelo_add_test(<name> SOURCES ... LIBS ... [LABELS unit|platform|e2e ...] [TIMEOUT seconds]
#               [RUN_SERIAL] [RESOURCE_LOCK name])
# One GoogleTest executable per module; each case becomes a CTest test carrying the labels.
# RUN_SERIAL cases run with no other test beside them (timed start-ups of whole programs). Cases
# that share a resource of the test environment name it in RESOURCE_LOCK and never run at once
# (tests that play sound into test.sh's virtual speaker take "virtual-microphone").
function(kelo_add_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_compile_definitions(${name} PRIVATE
    KELO_REPO_DIR="${KELO_REPO_DIR}"
    KELO_BINARIES_DIR="${KELO_BINARIES_DIR}"
    KELO_TEST_SUPPORT_DIR="${CMAKE_BINARY_DIR}/tests/support")
  set(extra)
  if(ARG_RUN_SERIAL)
    list(APPEND extra RUN_SERIAL TRUE)
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND extra RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${extra})
  # The labels are set once the cases are known: PROPERTIES is one flat list of names and values,
  # so a second label would be read as a property name and push TIMEOUT and RUN_SERIAL out of place.
  set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels_script}"
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
endfunction()

# Adds every direct sub-folder of the current folder that has a CMakeLists.txt.
function(kelo_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()
