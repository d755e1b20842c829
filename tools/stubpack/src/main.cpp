// stubpack: makes, inspects, verifies and unpacks setup packages.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "file_io.h"

int main(int argc, char** argv) {
    stubpack::io::RemoveTemporaryFilesOnInterrupt();
    try {
        const std::vector<std::string> arguments(argv + 1, argv + argc);
        return stubpack::RunCommandLine(arguments, std::cout, std::cerr);
    } catch (const std::exception& error) {
        std::cerr << "stubpack: " << error.what() << "\n";
    } catch (...) {
        std::cerr << "stubpack: unexpected failure\n";
    }
    return stubpack::kExitUsage;
}
