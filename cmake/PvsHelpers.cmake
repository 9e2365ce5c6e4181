# pvs_add_gtest(NAME name LABELS l1 [l2...] SOURCES s... LIBS l... [ENV K=V...])
# One ctest entry per test binary; labels: unit, ui, e2e, plus "threads" for tests
# that the ThreadSanitizer run must cover.
function(pvs_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Helpers shared by tests of several folders: #include "support/...".
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(PVS_SANITIZE MATCHES "thread")
    list(APPEND T_ENV TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${T_ENV}")
endfunction()

# Drops the sanitizer and fuzzer instrumentation from the targets of the calling folder.
function(pvs_without_instrumentation)
  get_directory_property(compile COMPILE_OPTIONS)
  get_directory_property(link LINK_OPTIONS)
  foreach(flag IN LISTS PVS_INSTRUMENT_COMPILE)
    list(REMOVE_ITEM compile ${flag})
  endforeach()
  foreach(flag IN LISTS PVS_INSTRUMENT_LINK)
    list(REMOVE_ITEM link ${flag})
  endforeach()
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${compile}" LINK_OPTIONS "${link}")
endfunction()
