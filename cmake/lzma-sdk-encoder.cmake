# stubpack's LZMA encoder: the LZMA SDK's LzmaEnc with its match finders and the match-finder
# thread (LzFindMt), compiled for this build's target from the C sources of Debian's 7zip source
# package. scripts/fetch-7zip-source.sh fetches and unpacks that once into <deps>/src; every build
# tree (host, win64, fuzz) compiles the same files, so every stubpack encodes the same bytes.
# Defines the static library lzma_sdk_encoder; include LzmaEnc.h.
if(TARGET lzma_sdk_encoder)
    return()
endif()
if(NOT STUB32_7ZIP_SOURCE OR NOT EXISTS ${STUB32_7ZIP_SOURCE}/C/LzmaEnc.c)
    if(STUB32_DEPS)
        set(deps ${STUB32_DEPS})
    else()
        set(deps ${REPO_BUILD_DIR}/deps)
    endif()
    execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/fetch-7zip-source.sh ${deps}
                    OUTPUT_VARIABLE source OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE fetched)
    if(NOT fetched EQUAL 0 OR NOT EXISTS ${source}/C/LzmaEnc.c)
        message(FATAL_ERROR "No 7zip source for the LZMA encoder: scripts/fetch-7zip-source.sh "
                            "${deps} failed (it needs apt-get source 7zip)")
    endif()
    set(STUB32_7ZIP_SOURCE ${source} CACHE PATH "Debian's 7zip source (the LZMA SDK in C/)" FORCE)
endif()

set(sdk ${STUB32_7ZIP_SOURCE}/C)
add_library(lzma_sdk_encoder STATIC
    ${sdk}/LzmaEnc.c ${sdk}/LzFind.c ${sdk}/LzFindMt.c ${sdk}/LzFindOpt.c ${sdk}/Threads.c
    ${sdk}/CpuArch.c)
# Third-party code: its own warnings are not ours to fix, and it is not instrumented.
target_include_directories(lzma_sdk_encoder SYSTEM PUBLIC ${sdk})
target_compile_options(lzma_sdk_encoder PRIVATE -O2 -w)
# The threads run wherever the system puts them.
target_compile_definitions(lzma_sdk_encoder PUBLIC Z7_AFFINITY_DISABLE)
set_target_properties(lzma_sdk_encoder PROPERTIES POSITION_INDEPENDENT_CODE ON)
find_package(Threads REQUIRED)
target_link_libraries(lzma_sdk_encoder PUBLIC Threads::Threads)
