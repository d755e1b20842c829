# Windows build of stubpack: stubpack.exe, the tool for 64-bit Windows, with the loader built in
# and everything linked statically, so that it imports only system DLLs. Its liblzma is built
# from the very source of the host's (scripts/build-liblzma-mingw.sh ... x86_64 host): the two
# tools then make the same packages from the same inputs.
if(NOT STUB32_DEPS)
    message(FATAL_ERROR "Set STUB32_DEPS to the folder that holds liblzma-x86_64 (make win64 does)")
endif()
set(LZMA_X86_64 ${STUB32_DEPS}/liblzma-x86_64)
if(NOT EXISTS ${LZMA_X86_64}/lib/liblzma.a)
    message(FATAL_ERROR "No ${LZMA_X86_64}/lib/liblzma.a: run scripts/build-liblzma-mingw.sh")
endif()

add_library(liblzma_x86_64 STATIC IMPORTED)
set_target_properties(liblzma_x86_64 PROPERTIES
    IMPORTED_LOCATION ${LZMA_X86_64}/lib/liblzma.a
    INTERFACE_INCLUDE_DIRECTORIES ${LZMA_X86_64}/include
    INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)

# Debian's libz-mingw-w64-dev: the static library, never the DLL import library.
find_library(ZLIB_X86_64_STATIC NAMES libz.a REQUIRED)
add_library(zlib_x86_64 STATIC IMPORTED)
set_target_properties(zlib_x86_64 PROPERTIES IMPORTED_LOCATION ${ZLIB_X86_64_STATIC})

add_subdirectory(tools/stubpack)
