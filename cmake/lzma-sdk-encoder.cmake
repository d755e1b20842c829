# stubpack's LZMA encoders: the LZMA SDK's LzmaEnc with its match finders and the match-finder
# thread (LzFindMt), and Lzma2Enc around it with its block threads (MtCoder, with MtDec and 7zStream for its progress and reads), compiled for this build's target from the C sources of Debian's 7zip source
# package (cmake/7zip-source.cmake fetches it once into <deps>/src); every build
# tree (host, win64, fuzz) compiles the same files, so every stubpack encodes the same bytes.
# Defines the static library lzma_sdk_encoder; include LzmaEnc.h or Lzma2Enc.h.
if(TARGET lzma_sdk_encoder)
    return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/7zip-source.cmake)

set(sdk ${STUB32_7ZIP_SOURCE}/C)
add_library(lzma_sdk_encoder STATIC
    ${sdk}/LzmaEnc.c ${sdk}/LzFind.c ${sdk}/LzFindMt.c ${sdk}/LzFindOpt.c ${sdk}/Threads.c
    ${sdk}/CpuArch.c ${sdk}/Lzma2Enc.c ${sdk}/MtCoder.c ${sdk}/MtDec.c
    ${sdk}/7zStream.c)
# Third-party code: its own warnings are not ours to fix, and it is not instrumented.
target_include_directories(lzma_sdk_encoder SYSTEM PUBLIC ${sdk})
target_compile_options(lzma_sdk_encoder PRIVATE -O2 -w)
# The threads run wherever the system puts them.
target_compile_definitions(lzma_sdk_encoder PUBLIC Z7_AFFINITY_DISABLE)
set_target_properties(lzma_sdk_encoder PROPERTIES POSITION_INDEPENDENT_CODE ON)
find_package(Threads REQUIRED)
target_link_libraries(lzma_sdk_encoder PUBLIC Threads::Threads)
