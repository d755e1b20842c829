# Windows build: stub32.exe, a small 32-bit GUI program that imports only system DLLs and has no
# C run time: its own entry (loader/entry_win32.cpp), its own few C routines
# (platform/win32/c_routines.cpp) and C++ run-time parts (platform/win32/runtime_support.cpp).
# The decision code is the layers' static libraries; the exe adds the entry, the Win32 platform
# layer and the resources. The linked image then has its PE header moved to offset 256 (the loader
# header goes at 128), and the result is build/stub32.exe.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
enable_language(RC)

# Debian's libz-mingw-w64-dev: the static library, never the DLL import library.
find_library(ZLIB_I686_STATIC NAMES libz.a REQUIRED)
add_library(zlib_i686 STATIC IMPORTED)
set_target_properties(zlib_i686 PROPERTIES IMPORTED_LOCATION ${ZLIB_I686_STATIC})

set(WIN32_SIZE_OPTIONS -Os -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
    -ffunction-sections -fdata-sections)
# Link-time optimization across the layers: the string and path helpers every stage uses are
# instantiated once and inlined where they are small, some 7 KiB less image.
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)

# The decoders: the LZMA SDK's LzmaDec and Lzma2Dec from Debian's 7zip source, at -O2 and kept
# out of the link-time optimization. liblzma is no part of the loader's build: the properties'
# limits are the format's (package/package_layout.h).
include(${CMAKE_SOURCE_DIR}/cmake/lzma-sdk-decoder.cmake)
set_target_properties(lzma_sdk_decoder PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)
stub32_add_layers(win32 OPTIONS ${WIN32_SIZE_OPTIONS} ZLIB zlib_i686 LZMA lzma_sdk_decoder)
# The exe links no start-up files and no default libraries (-nostdlib below): what it needs
# besides its own code is named here, behind every layer and library that may call it.
# libgcc for the stack probe; the DLLs imported are kernel32 and advapi32. Anything of the C run
# time or of the C++ library fails the link as undefined.
set(STUB32_IMAGE_LIBRARIES gcc kernel32 advapi32)
target_link_libraries(stub32_platform_win32 INTERFACE ${STUB32_IMAGE_LIBRARIES})
set_property(TARGET lzma_sdk_decoder zlib_i686 APPEND PROPERTY
    INTERFACE_LINK_LIBRARIES ${STUB32_IMAGE_LIBRARIES})
# The digest runs over every byte of a large setup program twice: worth the speed of -O3
# (some 290 MB/s under wine, against 190 at -O2).
set_source_files_properties(${CMAKE_SOURCE_DIR}/extract/core/sha256.cpp TARGET_DIRECTORY stub32_extract_core_win32
    PROPERTIES COMPILE_OPTIONS -O3)

# The icon is drawn at build time; no binary is kept in the repository.
set(STUB32_RESOURCE_DIR ${CMAKE_CURRENT_BINARY_DIR}/resources)
set(STUB32_ICON ${STUB32_RESOURCE_DIR}/stub32.ico)
add_custom_command(
    OUTPUT ${STUB32_ICON}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${STUB32_RESOURCE_DIR}
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/make-icon.py ${STUB32_ICON}
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/make-icon.py
    COMMENT "Drawing the loader icon"
    VERBATIM)
set_source_files_properties(${CMAKE_SOURCE_DIR}/resources/stub32.rc PROPERTIES
    OBJECT_DEPENDS "${STUB32_ICON};${CMAKE_SOURCE_DIR}/resources/stub32.manifest")

# The C routines must not be built into calls of themselves: the compiler would otherwise see a
# copying or clearing loop there as a call of memcpy or memset. They stay out of the link-time
# optimization too: the compiler emits calls of them while it generates the code, after the
# link-time pass has decided what is used, so that pass must not drop or rename them.
set(STUB32_C_ROUTINES ${CMAKE_SOURCE_DIR}/platform/win32/c_routines.cpp)
set(STUB32_C_ROUTINES_OPTIONS -fno-tree-loop-distribute-patterns -fno-lto)

# The exe as linked, with the PE header where GNU ld puts it (offset 128).
add_executable(stub32_linked
    loader/entry_win32.cpp
    platform/win32/platform_win32.cpp
    platform/win32/private_folder_win32.cpp
    platform/win32/progress_window.cpp
    platform/win32/runtime_support.cpp
    ${STUB32_C_ROUTINES}
    platform/win32/load_config.cpp
    resources/stub32.rc)
set_target_properties(stub32_linked PROPERTIES OUTPUT_NAME stub32-linked)
# windres finds the icon and the manifest through the include folders.
target_include_directories(stub32_linked PRIVATE
    ${STUB32_RESOURCE_DIR} ${CMAKE_SOURCE_DIR}/resources)
target_compile_options(stub32_linked PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:${COMMON_WARNINGS};${WIN32_SIZE_OPTIONS}>")
set_source_files_properties(${STUB32_C_ROUTINES} TARGET_DIRECTORY stub32_linked
    PROPERTIES COMPILE_OPTIONS "${STUB32_C_ROUTINES_OPTIONS}")
target_link_libraries(stub32_linked PRIVATE stub32_loader_win32)
target_link_options(stub32_linked PRIVATE
    -nostdlib
    -Wl,--subsystem,windows     # GUI subsystem, no console
    -Wl,-e,_LoaderStart         # the entry, with the i386 symbol's leading underscore
    -Wl,--disable-auto-import   # every import is declared as one: no fix-ups at start-up
    -Wl,-T,${CMAKE_SOURCE_DIR}/cmake/stub32-no-unwind-tables.ld
    -static                     # libgcc, zlib and LzmaDec inside the exe
    -Wl,--gc-sections -s
    -Wl,--dynamicbase -Wl,--nxcompat
    -Wl,--no-insert-timestamp   # the same sources give the same bytes
    -Wl,--undefined=__load_config_used  # kept by --gc-sections though nothing refers to it
    -Wl,--undefined=_loaderCapabilityMark  # read by the package builder, not by the loader
    -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/stub32-linked.map)
set_property(TARGET stub32_linked APPEND PROPERTY
    LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/stub32-no-unwind-tables.ld)

# The finished loader: the linked image with its PE header at 256 and bytes 128..255 free.
set(STUB32_EXE ${REPO_BUILD_DIR}/stub32.exe)
add_custom_command(
    OUTPUT ${STUB32_EXE}
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/relocate-pe-header.py
            $<TARGET_FILE:stub32_linked> ${STUB32_EXE}
            ${CMAKE_CURRENT_BINARY_DIR}/stub32-linked.map
    DEPENDS stub32_linked ${CMAKE_SOURCE_DIR}/scripts/relocate-pe-header.py
    COMMENT "Moving the PE header of stub32.exe to offset 256"
    VERBATIM)
add_custom_target(stub32 ALL DEPENDS ${STUB32_EXE})

if(EXISTS ${CMAKE_SOURCE_DIR}/tests/e2e/CMakeLists.txt)
    add_subdirectory(tests/e2e)
endif()
