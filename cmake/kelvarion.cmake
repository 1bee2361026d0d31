# kelvarion_package(NAME SOURCES ... DEPS ...)
#   One static library per package folder, target kelvarion_<NAME>, include root = src/.
function(kelvarion_package name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPS")
  add_library(kelvarion_${name} STATIC ${arg_SOURCES})
  target_include_directories(kelvarion_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kelvarion_${name} PUBLIC ${arg_DEPS})
endfunction()

# kelvarion_test(NAME LABEL SOURCES ... DEPS ...)
#   One GoogleTest executable; every test case becomes a CTest test carrying LABEL
#   (unit, integration, engines or e2e).
function(kelvarion_test name)
  if(NOT KELVARION_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL;TIMEOUT;LOCK" "SOURCES;DEPS")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  # LOCK: a resource the tests hold one at a time (with every other test naming it).
  set(lock)
  if(arg_LOCK)
    set(lock RESOURCE_LOCK ${arg_LOCK})
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${arg_LABEL} TIMEOUT ${arg_TIMEOUT} ${lock})
endfunction()

# kelvarion_embed_text(OUT_CPP NAMESPACE SYMBOL FILE)
#   Writes a source file defining `extern const std::string_view NAMESPACE::SYMBOL` with the
#   text of FILE, so release data ships inside the executable. CMake re-runs when FILE changes.
function(kelvarion_embed_text out_cpp ns symbol file)
  file(READ ${file} KELVARION_EMBED_CONTENT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  set(KELVARION_EMBED_NAMESPACE ${ns})
  set(KELVARION_EMBED_SYMBOL ${symbol})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/embed_text.cpp.in ${out_cpp} @ONLY)
endfunction()
