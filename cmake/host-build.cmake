# Host build: the unit tests on the simulated Windows, stubpack, and the checks of the built exe.
find_package(GTest REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)

set(SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
option(STUB32_SANITIZE "Build the host tests with ASan and UBSan" ON)

if(STUB32_SANITIZE)
    set(HOST_LAYER_OPTIONS ${SANITIZERS})
endif()
# The decoder is the LZMA SDK's (cmake/lzma-sdk-decoder.cmake); liblzma gives the properties'
# limits and stubpack's presets, and is the decoder's peer in the fuzz targets and benchmarks.
include(${CMAKE_SOURCE_DIR}/cmake/lzma-sdk-decoder.cmake)
stub32_add_layers(host PUBLIC_OPTIONS ${HOST_LAYER_OPTIONS} ZLIB ZLIB::ZLIB
                  LZMA lzma_sdk_decoder PkgConfig::LZMA)
# The whole decision code, for the tests and tools that drive it.
add_library(loader_core_host INTERFACE)
target_link_libraries(loader_core_host INTERFACE stub32_loader_host)

add_library(simulated_windows STATIC tests/sim/simulated_windows.cpp)
target_include_directories(simulated_windows PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(simulated_windows PRIVATE ${COMMON_WARNINGS})
target_link_libraries(simulated_windows PUBLIC loader_core_host)

enable_testing()
# The #include lines run only downwards between the loader's layers; the fixture's misplaced
# includes (two upwards, one of them between two folders of handoff/, two in a circle) must each
# be reported.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME layers COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check-layers.py)
# The same for the symbols of the built libraries: the linker alone misses a call upwards when
# the object that answers it is pulled in anyway.
add_test(NAME layers.libraries
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check-layers.py
            --libraries ${CMAKE_BINARY_DIR} host)
add_test(NAME layers.misplaced_includes_are_reported
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check-layers.py
            ${CMAKE_SOURCE_DIR}/tests/layers/misplaced)
set_tests_properties(layers.misplaced_includes_are_reported PROPERTIES PASS_REGULAR_EXPRESSION
    "extract/temporary_copy.h: includes handoff/launch.h[^\n]*\nhandoff/command_line/command_line.h: includes handoff/launch.h[^\n]*\nhandoff/launch.h: includes extract/temporary_copy.h[^\n]*\nruntime/progress.h: includes loader/main_sequence.h")
# stubpack is inside the same rules: an include of extract's platform half or of a runtime header
# other than its texts is reported, the layers it links are not.
add_test(NAME layers.stubpack_includes_are_checked
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check-layers.py
            ${CMAKE_SOURCE_DIR}/tests/layers/stubpack)
set_tests_properties(layers.stubpack_includes_are_checked PROPERTIES
    PASS_REGULAR_EXPRESSION
    "includes extract/payload_decoding.h \\(stubpack may not include extract\\)\n[^\n]*includes runtime/memory.h \\(stubpack may not include runtime\\)"
    FAIL_REGULAR_EXPRESSION "stream_driver|package_layout|fatal_messages")
file(GLOB UNIT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp)
add_executable(unit_tests ${UNIT_TEST_SOURCES})
target_compile_options(unit_tests PRIVATE ${COMMON_WARNINGS})
target_link_libraries(unit_tests PRIVATE simulated_windows loader_core_host GTest::gtest GTest::gtest_main)
include(GoogleTest)
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 60)

add_subdirectory(tools/stubpack)
# The decoding tests compress their data with stubpack's own encoder.
target_link_libraries(unit_tests PRIVATE stubpack_core_checked)
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/image/CMakeLists.txt)
    add_subdirectory(tests/image)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/bench/CMakeLists.txt)
    add_subdirectory(bench)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/fuzz/CMakeLists.txt)
    add_subdirectory(tests/fuzz)
endif()
