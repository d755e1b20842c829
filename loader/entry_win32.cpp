// The program entry of stub32.exe. The C run time has started (heap, command line) when this
// runs; the loader does the rest, and the process ends with the loader's exit code.
#include "loader/main_sequence.h"
#include "platform/platform.h"
#include "platform/win32/windows_api.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    platform::ExitProcess(loader::RunLoader().exitCode);
}
