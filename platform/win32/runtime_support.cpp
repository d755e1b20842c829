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
// box), and any other error ends the process through abort(). The library's helper object is
// then never linked; should it ever be pulled in after all, the linker reports the helpers here
// as defined twice.
#include <cstdlib>
#include <new>

namespace {

[[noreturn]] void OutOfMemory() {
    if (const std::new_handler handler = std::get_new_handler()) handler();
    std::abort();
}

}  // namespace

// The replaceable allocation functions, as the library defines them (malloc and free) but with
// the new handler as the only way out of a failure. The array forms and the sized delete of the
// library forward to these two.
void* operator new(std::size_t size) {
    if (size == 0) size = 1;
    for (;;) {
        if (void* block = std::malloc(size)) return block;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) std::abort();
        handler();
    }
}

void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

// The library's error helpers; their declarations are in <bits/functexcept.h>.
namespace std {

void __throw_bad_alloc() {
    OutOfMemory();
}
void __throw_bad_array_new_length() {
    OutOfMemory();
}

void __throw_bad_exception() {
    std::abort();
}
void __throw_bad_cast() {
    std::abort();
}
void __throw_bad_typeid() {
    std::abort();
}
void __throw_logic_error(const char*) {
    std::abort();
}
void __throw_domain_error(const char*) {
    std::abort();
}
void __throw_invalid_argument(const char*) {
    std::abort();
}
void __throw_length_error(const char*) {
    std::abort();
}
void __throw_out_of_range(const char*) {
    std::abort();
}
void __throw_out_of_range_fmt(const char*, ...) {
    std::abort();
}
void __throw_runtime_error(const char*) {
    std::abort();
}
void __throw_range_error(const char*) {
    std::abort();
}
void __throw_overflow_error(const char*) {
    std::abort();
}
void __throw_underflow_error(const char*) {
    std::abort();
}

}  // namespace std
