// The image's load-configuration record. Windows reads DependentLoadFlags from it: every DLL that
// the system loads on the image's behalf (the imports' own dependencies included) then comes
// from the system folder only, never from the folder the package was run from. GNU ld does not
// point the data directory at it; the post-link step does, from the linker's map.
#include "platform/win32/windows_api.h"

namespace {

// mingw's header predates the field: DependentLoadFlags is the word after CSDVersion, which the
// header still calls Reserved1.
constexpr IMAGE_LOAD_CONFIG_DIRECTORY32 MakeLoadConfig() {
    IMAGE_LOAD_CONFIG_DIRECTORY32 config{};
    config.Size = sizeof(IMAGE_LOAD_CONFIG_DIRECTORY32);
    config.Reserved1 = static_cast<WORD>(platform::win32::kLoadLibrarySearchSystem32);
    return config;
}

}  // namespace

extern "C" [[gnu::used]] const IMAGE_LOAD_CONFIG_DIRECTORY32 _load_config_used = MakeLoadConfig();
