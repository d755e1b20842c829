// The parts of the C++ run time that stub32.exe supplies itself.
//
// The loader is built without exceptions, but the standard library's own `operator new` and its
// error helpers (std::__throw_length_error and the rest, which the string and container
// templates call when asked for more than they can hold) throw. Linking them brings in the whole
// exception machinery: unwinder, exception classes, std::string, and a diagnostic terminate
// handler with a symbol demangler: some 200 KB, against some 40 KB for all the rest of the
// image apart from its icon.
// Defined here instead, each does what an uncaught exception would have come to, without the
// machinery: memory that cannot be had goes to the installed new handler (the run-time error
// box), and any other error ends the process at once with exit code 3, as abort() would. The
// library's helper object is then never linked; should it ever be pulled in after all, the
// linker reports the helpers here as defined twice.
//
// The exe has no C run time either (see c_routines.cpp): the allocation functions take their
// memory from the loader's allocator, and the end of the process runs no destructor of a static
// object, so the registration that the compiler emits for them records nothing. The new
// handler's slot is here too, so that the image links nothing of the C++ library at all.
#include <cstddef>
#include <new>

#include "platform/platform.h"
#include "platform/win32/windows_api.h"

namespace {

// What std::abort() does apart from its message: the process ends with exit code 3.
constexpr UINT kAbortExitCode = 3;

[[noreturn]] void Abort() {
    ::ExitProcess(kAbortExitCode);
}

// Set once, at the start of the run, before any other thread exists.
std::new_handler installedNewHandler = nullptr;

[[noreturn]] void OutOfMemory() {
    if (const std::new_handler handler = std::get_new_handler()) handler();
    Abort();
}

}  // namespace

// The compiler registers the destructor of each static object here, as it is constructed. The
// process ends by ExitProcess, never by a return from the entry or by exit(): the objects stay
// as they are until the system reclaims the memory, so nothing needs to be kept.
extern "C" int atexit(void (*)()) {
    return 0;
}

// The replaceable allocation functions, as the library defines them but on the loader's
// allocator, with the new handler as the only way out of a failure. The array forms and the sized
// delete of the library forward to these two.
void* operator new(std::size_t size) {
    if (size == 0) size = 1;
    for (;;) {
        if (void* block = platform::AllocateMemory(size)) return block;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) Abort();
        handler();
    }
}

void operator delete(void* block) noexcept {
    if (block != nullptr) platform::FreeMemory(block);
}
void operator delete(void* block, std::size_t) noexcept {
    operator delete(block);
}

namespace std {

new_handler set_new_handler(new_handler handler) noexcept {
    const new_handler previous = installedNewHandler;
    installedNewHandler = handler;
    return previous;
}

new_handler get_new_handler() noexcept {
    return installedNewHandler;
}

// The library's error helpers; their declarations are in <bits/functexcept.h>.

void __throw_bad_alloc() {
    OutOfMemory();
}
void __throw_bad_array_new_length() {
    OutOfMemory();
}

void __throw_bad_exception() {
    Abort();
}
void __throw_bad_cast() {
    Abort();
}
void __throw_bad_typeid() {
    Abort();
}
void __throw_logic_error(const char*) {
    Abort();
}
void __throw_domain_error(const char*) {
    Abort();
}
void __throw_invalid_argument(const char*) {
    Abort();
}
void __throw_length_error(const char*) {
    Abort();
}
void __throw_out_of_range(const char*) {
    Abort();
}
void __throw_out_of_range_fmt(const char*, ...) {
    Abort();
}
void __throw_runtime_error(const char*) {
    Abort();
}
void __throw_range_error(const char*) {
    Abort();
}
void __throw_overflow_error(const char*) {
    Abort();
}
void __throw_underflow_error(const char*) {
    Abort();
}

}  // namespace std
