"""Reading message boxes from wine's relay trace: the lines below are wine 8's own output."""

import unittest

from harness import MessageBox, parse_message_boxes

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


class RelayTraceTest(unittest.TestCase):
    def test_reads_each_call(self):
        for description, line, expected in CASES:
            with self.subTest(description):
                self.assertEqual(parse_message_boxes(NOT_CALLS + line + "\n" + NOT_CALLS),
                                 [expected])

    def test_keeps_the_order_of_the_calls(self):
        trace = "\n".join(line for _, line, _ in CASES)
        self.assertEqual(parse_message_boxes(trace), [box for _, _, box in CASES])


if __name__ == "__main__":
    unittest.main()
