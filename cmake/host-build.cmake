# Host build: the unit tests on the simulated Windows, stubpack, and the checks of the built exe.
find_package(GTest REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)

set(SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
option(STUB32_SANITIZE "Build the host tests with ASan and UBSan" ON)

add_library(loader_core_host STATIC ${LOADER_CORE_SOURCES})
target_include_directories(loader_core_host PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(loader_core_host PRIVATE ${COMMON_WARNINGS})
target_link_libraries(loader_core_host PUBLIC ZLIB::ZLIB PkgConfig::LZMA)
if(STUB32_SANITIZE)
    target_compile_options(loader_core_host PUBLIC ${SANITIZERS})
    target_link_options(loader_core_host PUBLIC ${SANITIZERS})
endif()

add_library(simulated_windows STATIC tests/sim/simulated_windows.cpp)
target_include_directories(simulated_windows PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(simulated_windows PRIVATE ${COMMON_WARNINGS})
target_link_libraries(simulated_windows PUBLIC loader_core_host)

enable_testing()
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
