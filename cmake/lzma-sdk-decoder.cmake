# The LZMA SDK's decoder (LzmaDec), compiled for this build's target from the C sources of
# Debian's 7zip source package: the second decoder of the differential fuzz target and of the
# decoding benchmark. scripts/fetch-7zip-source.sh fetches and unpacks that once into
# <deps>/src (the encoder's cmake/lzma-sdk-encoder.cmake takes the same source).
# Defines the static library lzma_sdk_decoder; include LzmaDec.h.
if(TARGET lzma_sdk_decoder)
    return()
endif()
if(NOT STUB32_7ZIP_SOURCE OR NOT EXISTS ${STUB32_7ZIP_SOURCE}/C/LzmaDec.c)
    if(STUB32_DEPS)
        set(deps ${STUB32_DEPS})
    else()
        set(deps ${REPO_BUILD_DIR}/deps)
    endif()
    execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/fetch-7zip-source.sh ${deps}
                    OUTPUT_VARIABLE source OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE fetched)
    if(NOT fetched EQUAL 0 OR NOT EXISTS ${source}/C/LzmaDec.c)
        message(FATAL_ERROR "No 7zip source for the LZMA decoder: scripts/fetch-7zip-source.sh "
                            "${deps} failed (it needs apt-get source 7zip)")
    endif()
    set(STUB32_7ZIP_SOURCE ${source} CACHE PATH "Debian's 7zip source (the LZMA SDK in C/)" FORCE)
endif()

add_library(lzma_sdk_decoder STATIC ${STUB32_7ZIP_SOURCE}/C/LzmaDec.c)
# Third-party code: its own warnings are not ours to fix. -O2 as liblzma is built.
target_include_directories(lzma_sdk_decoder SYSTEM PUBLIC ${STUB32_7ZIP_SOURCE}/C)
target_compile_options(lzma_sdk_decoder PRIVATE -O2 -w)
set_target_properties(lzma_sdk_decoder PROPERTIES POSITION_INDEPENDENT_CODE ON)
