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
  if(PVS_SANITIZE MATCHES "address")
    list(APPEND T_ENV LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp)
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
# Include roots that enforce the layers. A folder's headers are reachable as
# "folder/file.h" only through its own root, build/include_roots/<folder>/, which holds
# nothing but a link to that folder. A target exports its folder's root (PUBLIC), so what
# links it sees its headers and those of everything below; a header of a folder higher up
# (or beside, not linked) is not found and the include fails to compile.
#   pvs_include_root(target)  from the folder's CMakeLists.txt
function(pvs_include_root target)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${folder}")
  set(root ${PROJECT_BINARY_DIR}/include_roots/${name})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# Fails the configuration when any target reaches src/ (or a folder in it) directly instead
# of through the include roots: that would make every header includable again.
function(pvs_check_include_roots)
  set(dirs ${PROJECT_SOURCE_DIR})
  set(targets "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    get_property(own DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND dirs ${sub})
    list(APPEND targets ${own})
  endwhile()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    set(props INTERFACE_INCLUDE_DIRECTORIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND props INCLUDE_DIRECTORIES)
    endif()
    foreach(prop IN LISTS props)
      get_target_property(includes ${target} ${prop})
      foreach(include IN LISTS includes)
        string(FIND "${include}/" "${PROJECT_SOURCE_DIR}/src/" at)
        if(at EQUAL 0)
          message(FATAL_ERROR "${target} adds ${include} to its include path. Headers of src/ "
            "are reached only through include roots: call pvs_include_root(<target>) in the "
            "folder's CMakeLists.txt and link the targets whose headers it includes.")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()
