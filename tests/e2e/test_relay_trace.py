"""Reading message boxes, shell starts, event reports and file calls from wine's trace: the lines
below are wine 8's own output."""

import unittest

from wine_helpers.trace import (EventReport, FileCall, MessageBox, RelayCall, ShellStart,
                                parse_event_reports, parse_file_calls, parse_message_boxes,
                                parse_relay_calls, parse_shell_starts, processes_that_exited)

CASES = [
    (
        "escapes of a wide string; caption with backslashes and a blank",
        '00e8:00ec:Call user32.MessageBoxW(00000000,00404044 L"say \\"q\\" \\\\ \\00e9\\4e2d'
        '\\ttab\\nnl",0061fc18 L"C:\\\\users\\\\Public\\\\pkg dir\\\\pkg.exe",00000010)'
        " ret=0040160f",
        MessageBox("W", 0xE8, 0, 'say "q" \\ \u00e9\u4e2d\ttab\nnl',
                   "C:\\users\\Public\\pkg dir\\pkg.exe", 0x10),
    ),
    (
        "a text that wine cut short",
        '0260:0264:Call user32.MessageBoxW(00000000,00404044 L"An error occurred while trying'
        ' to create a temporary copy"...,0061fc18 L"C:\\\\p.exe",00000010) ret=0040160f',
        MessageBox("W", 0x260, 0, "An error occurred while trying to create a temporary copy",
                   "C:\\p.exe", 0x10, text_truncated=True),
    ),
    (
        "narrow string with a byte escape, style 0",
        '0260:0264:Call user32.MessageBoxA(00000000,0040434a "Runtime error 203 at 00401234'
        ' \\xe9",00404344 "Error",00000000) ret=00401637',
        MessageBox("A", 0x260, 0, "Runtime error 203 at 00401234 \u00e9", "Error", 0),
    ),
    (
        "null caption, owner window, 64-bit addresses",
        '0030:0034:Call user32.MessageBoxW(0000000000010040,0000000140004044 L"x",'
        "0000000000000000,00000030) ret=00000001400016a0",
        MessageBox("W", 0x30, 0x10040, "x", None, 0x30),
    ),
]

NOT_CALLS = (
    '010c:0110:trace:relay:load_list L"RelayInclude" = L"user32.MessageBoxW;user32.MessageBoxA"\n'
    "010c:0110:Ret  user32.MessageBoxW() retval=ffffffff ret=0040160f\n"
)


SHELL_STARTS = [
    (
        "verb, quoted parameters, no folder",
        '0314:0318:trace:exec:SHELL_execute mask=0x00000040 hwnd=00000000 verb=L"runas"'
        ' file=L"C:\\\\users\\\\root\\\\Temp\\\\pkg.exe-3f293ab589a3041c\\\\pkg.exe"'
        ' parm=L"\\"C:\\\\users\\\\Public\\\\p q\\\\pkg.exe\\" /S" dir=(null)'
        ' show=0x00000005 class=not used',
        ShellStart(0x314, 0x40, "runas",
                   "C:\\users\\root\\Temp\\pkg.exe-3f293ab589a3041c\\pkg.exe",
                   '"C:\\users\\Public\\p q\\pkg.exe" /S', None, 5),
    ),
    (
        "no verb, a folder, parameters cut short",
        "0030:0034:trace:exec:SHELL_execute mask=0x00000000 hwnd=00010040 verb=(null)"
        ' file=L"a.exe" parm=L"/x \\00e9"... dir=L"C:\\\\" show=0x00000001 class=not used',
        ShellStart(0x30, 0, None, "a.exe", "/x \u00e9", "C:\\", 1, parameters_truncated=True),
    ),
]

NOT_SHELL_STARTS = (
    "0314:0318:trace:exec:ShellExecute_FromContextMenu"
    ' L"C:\\\\users\\\\root\\\\Temp\\\\pkg.exe-3f293ab589a3041c\\\\pkg.exe"\n'
    '0314:0318:trace:exec:SHELL_execute execute:L"C:\\\\pkg.exe",L"\\"C:\\\\pkg.exe\\"",L""\n'
)


class RelayTraceTest(unittest.TestCase):
    def test_reads_each_call(self):
        for description, line, expected in CASES:
            with self.subTest(description):
                self.assertEqual(parse_message_boxes(NOT_CALLS + line + "\n" + NOT_CALLS),
                                 [expected])

    def test_keeps_the_order_of_the_calls(self):
        trace = "\n".join(line for _, line, _ in CASES)
        self.assertEqual(parse_message_boxes(trace), [box for _, _, box in CASES])


class ShellStartTraceTest(unittest.TestCase):
    def test_reads_each_call(self):
        for description, line, expected in SHELL_STARTS:
            with self.subTest(description):
                self.assertEqual(
                    parse_shell_starts(NOT_SHELL_STARTS + line + "\n" + NOT_SHELL_STARTS),
                    [expected])


EVENT_TRACE = (
    '0124:0128:trace:relay:load_list L"RelayInclude" = L"advapi32.ReportEventW"\n'
    "0124:0128:Call advapi32.ReportEventW(cafe4242,00000001,00000000,00000001,00000000,"
    "00000001,00000000,0074faac,00000000) ret=00407a90\n"
    '0124:0128:err:eventlog:ReportEventW L"C:\\\\p q\\\\pkg.exe: first line\\r\\n"\n'
    '0124:0128:err:eventlog:ReportEventW L"second line"\n'
    "0124:0128:Ret  advapi32.ReportEventW() retval=00000001 ret=00407a90\n"
    '0200:0204:err:eventlog:ReportEventW L"another process\'s"\n'
)


# A folder created with a handle of its own (NtCreateFile alone), then a file created in it: the
# CreateFileW, the NtCreateFile it makes, and its result after that.
FILE_TRACE = (
    "0140:0144:trace:file:NtCreateFile handle=0x74f81c access=001700a1"
    ' name=L"\\\\??\\\\C:\\\\p q\\\\pkg.exe-3f293ab589a3041c" objattr=00000040 root=(nil)'
    " sec=0x74fa48 io=0x74f828 alloc_size=(nil) attr=00000080 sharing=00000003 disp=2"
    " options=00000021 ea=(nil).0x00000000\n"
    '0140:0144:trace:file:CreateFileW L"C:\\\\p q\\\\pkg.exe-3f293ab589a3041c\\\\pkg.exe"'
    " GENERIC_WRITE FILE_SHARE_READ  creation 1 attributes 0x80\n"
    "0140:0144:trace:file:NtCreateFile handle=0x74fa78 access=40100080"
    ' name=L"\\\\??\\\\C:\\\\p q\\\\pkg.exe-3f293ab589a3041c\\\\pkg.exe" objattr=00000040'
    " root=(nil) sec=(nil) io=0x74fa84 alloc_size=(nil) attr=00000080 sharing=00000001 disp=2"
    " options=00000060 ea=(nil).0x00000000\n"
    "0140:0144:trace:file:CreateFileW returning 00000050\n"
    '0140:0144:trace:file:DeleteFileW L"C:\\\\p q\\\\pkg.exe-3f293ab589a3041c\\\\pkg.exe"\n'
)


class FileCallTraceTest(unittest.TestCase):
    def test_reads_each_call_and_the_result_of_the_create_around_its_nt_call(self):
        folder = "C:\\p q\\pkg.exe-3f293ab589a3041c"
        self.assertEqual(parse_file_calls(FILE_TRACE), [
            FileCall(0x140, "NtCreateFile", path=folder, creation=2, access=0x001700A1,
                     sharing=3, options=0x21),
            FileCall(0x140, "CreateFileW", path=folder + "\\pkg.exe", creation=1,
                     succeeded=True),
            FileCall(0x140, "NtCreateFile", path=folder + "\\pkg.exe", creation=2,
                     access=0x40100080, sharing=1, options=0x60),
            FileCall(0x140, "DeleteFileW", path=folder + "\\pkg.exe"),
        ])


class EventReportTraceTest(unittest.TestCase):
    def test_reads_the_call_and_joins_the_lines_wine_printed_for_it(self):
        self.assertEqual(parse_event_reports(EVENT_TRACE), [
            EventReport(0x124, 1, "C:\\p q\\pkg.exe: first line\r\nsecond line")])


# A start (null application name, a string with escapes, a folder), an allocation inside a call
# of the same thread that returns after it, an entry point's call, which is no function call,
# and a call the trace ends inside.
RELAY_TRACE = (
    "0138:013c:Call KERNEL32.CreateProcessW(00000000,00895c70 L\"\\\"C:\\\\t\\\\pkg.exe\\\" /S\","
    "00000000,00000000,00000000,00000004,00000000,008607c8 L\"N:\\\\p q\\\\\",0073fce0,0073fa08)"
    " ret=0040859a\n"
    "0138:013c:Call ntdll.RtlAllocateHeap(00840000,00000000,000007d4) ret=7b012345\n"
    "0138:013c:Ret  ntdll.RtlAllocateHeap() retval=008959e0 ret=7b012345\n"
    '0138:013c:Call PE DLL (proc=7BC69420,module=7BC00000 L"ntdll.dll",reason=PROCESS_ATTACH,'
    "res=0073FD24)\n"
    "0138:013c:Ret  KERNEL32.CreateProcessW() retval=00000001 ret=0040859a\n"
    "0140:0144:Call KERNEL32.SetDefaultDllDirectories(00000800) ret=00408c4f\n"
)


class RelayCallTraceTest(unittest.TestCase):
    def test_reads_arguments_and_matches_each_return_to_its_call(self):
        self.assertEqual(parse_relay_calls(RELAY_TRACE), [
            RelayCall(0x138, "KERNEL32", "CreateProcessW",
                      (0, '"C:\\t\\pkg.exe" /S', 0, 0, 0, 4, 0, "N:\\p q\\", 0x73FCE0,
                       0x73FA08), caller=0x40859A, returned=1),
            RelayCall(0x138, "ntdll", "RtlAllocateHeap", (0x840000, 0, 0x7D4),
                      caller=0x7B012345, returned=0x8959E0),
            RelayCall(0x140, "KERNEL32", "SetDefaultDllDirectories", (0x800,),
                      caller=0x408C4F),
        ])


class ProcessExitTraceTest(unittest.TestCase):
    def test_only_a_process_that_detached_its_dlls_exited(self):
        trace = (
            '0138:013c:Call PE DLL (proc=7BC69420,module=7BC00000 L"ntdll.dll",'
            "reason=PROCESS_ATTACH,res=0073FD24)\n"
            '0140:0144:Call PE DLL (proc=7BC69420,module=7BC00000 L"ntdll.dll",'
            "reason=PROCESS_ATTACH,res=0073FD24)\n"
            '0140:0144:Call PE DLL (proc=712CB840,module=712C0000 L"mpr.dll",'
            "reason=PROCESS_DETACH,res=00000001)\n"
            '0138:013c:Call TLS callback (proc=63092440,module=63080000,reason=PROCESS_DETACH,'
            "reserved=0)\n")
        self.assertEqual(processes_that_exited(trace), {0x140})


if __name__ == "__main__":
    unittest.main()
