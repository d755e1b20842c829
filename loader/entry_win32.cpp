// The program entry of stub32.exe, the address the image header names. No C run time starts
// before it: the heap is the process heap, ready before any code of the image runs, and the
// command line is read from the system where it is needed. The entry runs the constructors of
// the static objects, then the loader, and the process ends with the loader's exit code.
#include <cstddef>

#include "loader/main_sequence.h"
#include "platform/platform.h"
#include "platform/win32/windows_api.h"

namespace {

using StaticConstructor = void (*)();

}  // namespace

// The linker's list of the constructors of every file's static objects: a -1, the
// constructors, a null.
extern "C" StaticConstructor __CTOR_LIST__[];

namespace {

// From the last to the first, as gcc's own start-up code runs them.
void RunStaticConstructors() {
    std::size_t count = 0;
    while (__CTOR_LIST__[count + 1] != nullptr) ++count;
    for (std::size_t i = count; i > 0; --i) __CTOR_LIST__[i]();
}

}  // namespace

// Windows enters with the stack aligned to 4 bytes only; the code compiled for this image
// assumes 16.
extern "C" [[noreturn, gnu::force_align_arg_pointer]] void LoaderStart() {
    RunStaticConstructors();
    platform::ExitProcess(loader::RunLoader().exitCode);
}
