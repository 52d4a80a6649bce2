# The suites whose threads CI checks under ThreadSanitizer, named by the prefix of their test
# programs: their tests carry the ctest label "threaded", and the target threaded-tests builds
# only their programs and what those load.
set(NMB_THREADED_SUITES core base playback validate)

# nmb_add_gtest(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable, each of its test cases a ctest test.
function(nmb_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set(props TIMEOUT 300)
  string(REGEX MATCH "^[^_]+" suite ${name})
  if(suite IN_LIST NMB_THREADED_SUITES)
    list(APPEND props LABELS threaded)
    set_property(GLOBAL APPEND PROPERTY NMB_THREADED_TEST_TARGETS ${name})
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
  elseif(NMB_SANITIZE STREQUAL "thread")
    # GLib's slice allocator hands memory between threads through magazines behind its own locks,
    # which the checker cannot see; with plain malloc every hand-over goes through what it sees.
    # (The programs with an environment of their own are not among the threaded suites.)
    list(APPEND props ENVIRONMENT G_SLICE=always-malloc)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
