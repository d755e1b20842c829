/* probe.exe: the setup program of the whole-run benchmarks. A GUI program that ends at once with
 * exit code 0, importing nothing but kernel32 (probe_user32.exe also imports user32, to measure
 * what that import alone costs at start-up). The benchmarks append a payload to it: the image
 * still starts, and the file is as large as a real setup program. */
#include <windows.h>

#ifdef PROBE_IMPORTS_USER32
/* Never true: the import is made, the call never. */
volatile LONG probeShowsBox = 0;
#endif

void WINAPI ProbeEntry(void) {
#ifdef PROBE_IMPORTS_USER32
    if (probeShowsBox) MessageBoxW(NULL, L"probe", L"probe", MB_OK);
#endif
    ExitProcess(0);
}
