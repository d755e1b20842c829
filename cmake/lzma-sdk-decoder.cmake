# The LZMA SDK's decoders (LzmaDec, and Lzma2Dec around it), compiled for this build's target
# from the C sources of Debian's 7zip source package: the decoders of the loader and of stubpack
# (extract/core/stream_driver.cpp); cmake/7zip-source.cmake has scripts/fetch-7zip-source.sh
# fetch it once into <deps>/src, for the encoder too.
# Defines the static library lzma_sdk_decoder; include LzmaDec.h or Lzma2Dec.h.
if(TARGET lzma_sdk_decoder)
    return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/7zip-source.cmake)

add_library(lzma_sdk_decoder STATIC ${STUB32_7ZIP_SOURCE}/C/LzmaDec.c
            ${STUB32_7ZIP_SOURCE}/C/Lzma2Dec.c)
# Third-party code: its own warnings are not ours to fix. -O2 as liblzma is built.
target_include_directories(lzma_sdk_decoder SYSTEM PUBLIC ${STUB32_7ZIP_SOURCE}/C)
target_compile_options(lzma_sdk_decoder PRIVATE -O2 -w)
set_target_properties(lzma_sdk_decoder PROPERTIES POSITION_INDEPENDENT_CODE ON)
