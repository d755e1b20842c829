// stubpack: makes, inspects, verifies and unpacks setup packages.
#include <string>
#include <vector>

#include "cli.h"
#include "file_io.h"

int main(int argc, char** argv) {
    stubpack::io::RemoveTemporaryFilesOnInterrupt();
    return stubpack::RunMain(std::vector<std::string>(argv + 1, argv + argc));
}
