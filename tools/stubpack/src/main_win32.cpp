// stubpack for Windows: makes, inspects, verifies and unpacks setup packages. The arguments
// arrive in UTF-16 and go on in UTF-8, like every path and text inside stubpack.
#ifndef NOMINMAX  // libstdc++ may have defined it
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "file_io.h"

namespace {

std::string Utf8(const wchar_t* wide) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return {};
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), length, nullptr, nullptr);
    utf8.pop_back();  // the terminator
    return utf8;
}

std::vector<std::string> Arguments(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(Utf8(argv[i]));
    return arguments;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    stubpack::io::RemoveTemporaryFilesOnInterrupt();
    // A console shows stubpack's UTF-8 as UTF-8 (a pipe or a file gets the bytes as they are);
    // the console's own code page is given back at the end.
    const UINT consoleCodePage = GetConsoleOutputCP();
    SetConsoleOutputCP(CP_UTF8);
    const int exitCode = stubpack::RunMain(Arguments(argc, argv));
    std::cout.flush();
    if (consoleCodePage != 0) SetConsoleOutputCP(consoleCodePage);
    return exitCode;
}
