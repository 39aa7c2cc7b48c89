# The C++ tests of the binding layer embed the interpreter.
find_package(Python 3.13 REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)

# One GoogleTest binary per folder of tests/cpp, linked with the library of the same name
# (tests/cpp/<folder> tests vireo_<folder>; tests/cpp/python tests the binding core).
file(GLOB test_dirs LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/tests/cpp/*)
foreach(dir ${test_dirs})
  if(NOT IS_DIRECTORY ${dir})
    continue()
  endif()
  get_filename_component(name ${dir} NAME)
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT test_sources)
    continue()
  endif()
  if(name STREQUAL "python")
    # The binding layer's tests run an embedded interpreter and reach the core through what it
    # exports (src/python/export.h), like the extension modules do.
    set(lib vireo_native_core Python::Python)
  else()
    set(lib vireo_${name})
    if(NOT TARGET ${lib})
      message(FATAL_ERROR "tests/cpp/${name}/ tests the library vireo_${name}, which does not exist")
    endif()
  endif()
  add_executable(${name}_tests ${test_sources})
  target_link_libraries(${name}_tests PRIVATE ${lib} GTest::gtest GTest::gmock GTest::gtest_main)
  # The content engine's tests script their HTTP peer with the volume client's fake sender.
  if(name MATCHES "^(volume_upload|volume_download|local_sync)$")
    target_sources(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp/volume_client/fake_http_sender.cpp)
    target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp/volume_client)
  endif()
  target_compile_definitions(${name}_tests PRIVATE
    VIREO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VIREO_PYTHON="${Python_EXECUTABLE}")
  add_test(NAME ${name}_tests COMMAND ${name}_tests)
endforeach()

# A test-only extension that reaches the module frame's internals; it sits beside the real modules
# in the build tree's site/ (never installed) and links the same core library.
python_add_library(_vireo_testing MODULE WITH_SOABI ${PROJECT_SOURCE_DIR}/tests/testing_module/vireo_testing_module.cpp)
target_link_libraries(_vireo_testing PRIVATE vireo_native_core)
set_target_properties(_vireo_testing PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${VIREO_SITE_DIR}
  BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/vireocompute_native.libs")

# The same for the volume bindings' parsers.
python_add_library(_vireo_volume_testing MODULE WITH_SOABI
  ${PROJECT_SOURCE_DIR}/tests/testing_module/volume_testing_module.cpp)
target_link_libraries(_vireo_volume_testing PRIVATE vireo_native_core)
set_target_properties(_vireo_volume_testing PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${VIREO_SITE_DIR}
  BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/vireocompute_native.libs")
