// The file layer's portable decisions.
#include "file_io.h"

#include <gtest/gtest.h>

namespace stubpack::io {
namespace {

// Windows opens the device, not a file, for these names in any folder and with any extension:
// stubpack.exe refuses them as outputs by this answer.
TEST(WindowsDeviceName, FindsTheReservedNamesWhereverWindowsDoes) {
    const struct {
        std::string_view path;
        std::string_view device;  // "" for a file
    } kCases[] = {
        {"NUL", "NUL"},
        {"nul", "NUL"},
        {"out\\nul.exe", "NUL"},
        {"C:\\setup\\Con.txt", "CON"},
        {"dir/aux.tar.gz", "AUX"},
        {"PRN ", "PRN"},
        {"nul .exe", "NUL"},
        {"C:nul", "NUL"},
        {"nul:", "NUL"},
        {"COM1", "COM1"},
        {"lpt9.log", "LPT9"},
        {"COM0", "COM0"},
        {"com\xC2\xB9", "COM\xC2\xB9"},
        {"CONIN$", "CONIN$"},
        {"conout$.txt", "CONOUT$"},
        {"\\\\.\\PhysicalDrive0", "PhysicalDrive0"},
        {"//./COM3", "COM3"},
        // Files.
        {"null", ""},
        {"nul1", ""},
        {"COM", ""},
        {"COM10", ""},
        {"LPTX", ""},
        {"console.exe", ""},
        {"nul\\setup.exe", ""},
        {"my nul.exe", ""},
        {"setup.exe", ""},
        {"", ""},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(WindowsDeviceName(c.path), c.device) << c.path;
    }
}

}  // namespace
}  // namespace stubpack::io
