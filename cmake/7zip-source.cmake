# Debian's 7zip source package, the C sources of the LZMA SDK in its C/ folder: fetched and
# unpacked once into <deps>/src by scripts/fetch-7zip-source.sh, for the decoder and the encoder
# alike. Sets the cache entry STUB32_7ZIP_SOURCE.
if(NOT STUB32_7ZIP_SOURCE OR NOT EXISTS ${STUB32_7ZIP_SOURCE}/C/LzmaDec.c
   OR NOT EXISTS ${STUB32_7ZIP_SOURCE}/C/LzmaEnc.c)
    if(STUB32_DEPS)
        set(deps ${STUB32_DEPS})
    else()
        set(deps ${REPO_BUILD_DIR}/deps)
    endif()
    execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/fetch-7zip-source.sh ${deps}
                    OUTPUT_VARIABLE source OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE fetched)
    if(NOT fetched EQUAL 0 OR NOT EXISTS ${source}/C/LzmaDec.c OR NOT EXISTS ${source}/C/LzmaEnc.c)
        message(FATAL_ERROR "No 7zip source for the LZMA SDK: scripts/fetch-7zip-source.sh "
                            "${deps} failed (it needs apt-get source 7zip)")
    endif()
    set(STUB32_7ZIP_SOURCE ${source} CACHE PATH "Debian's 7zip source (the LZMA SDK in C/)" FORCE)
endif()
