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
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${extra})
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
