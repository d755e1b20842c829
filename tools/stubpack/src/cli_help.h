// The help texts of stubpack and of each of its commands.
#pragma once

#include <cstdint>
#include <string_view>

#include "package/package_layout.h"

namespace stubpack {

inline constexpr std::string_view kExitCodesHelp =
    "Exit codes:\n"
    "  0  success (verify: the loader accepts the package)\n"
    "  1  the loader would refuse the package with its read-error message\n"
    "  2  bad command line or unusable input; a refused build writes nothing\n"
    "  3  the loader would refuse the package with its truncation message\n"
    "  4  extract: the package has no setup program for that variant\n"
    "  5  verify: Windows would not start the package: its loader image is damaged\n";

inline constexpr std::string_view kMainHelp =
    "Usage: stubpack COMMAND [OPTIONS]\n"
    "Makes, inspects, verifies and unpacks setup packages for the stub32 loader.\n"
    "\n"
    "Commands:\n"
    "  build    -o OUT [options]           make a package from the loader and setup programs\n"
    "  inspect  PKG [--json]               show every field, the layout and the checks\n"
    "  verify   PKG [--json]               run the loader's checks and decode the programs\n"
    "  extract  PKG --variant 32|64 -o FILE  write a setup program back out\n"
    "\n"
    "  stubpack COMMAND --help   help on one command\n"
    "  stubpack --version        the version\n"
    "\n";

inline constexpr std::string_view kBuildHelp =
    "Usage: stubpack build -o OUT [options]\n"
    "Makes a package: the loader's image with its loader header filled in, then the package\n"
    "header, the compressed 32-bit and 64-bit setup programs, the two message texts and the\n"
    "appended data. The same inputs always give the same bytes. OUT appears only when complete;\n"
    "a refused or failed build leaves no OUT behind (an existing OUT stays as it was).\n"
    "\n"
    "Inputs:\n"
    "  -o, --output OUT          the package to write\n"
    "  --loader FILE             the loader (default: the stub32.exe built into stubpack); a PE\n"
    "                            executable whose bytes 128 to 151 are zero and whose PE header\n"
    "                            starts at 152 or later\n"
    "  --setup32 FILE            the 32-bit setup program\n"
    "  --setup64 FILE            the 64-bit setup program (at least one of the two is needed)\n"
    "  --refuse-64bit            the package runs on 32-bit Windows only (needs --setup32,\n"
    "                            excludes --setup64)\n"
    "  --append FILE             data behind everything the loader reads; the loader never\n"
    "                            reads it, the setup program can\n"
    "  --allow-any-setup         take setup programs that are not PE executables, are empty, or\n"
    "                            are 64-bit (PE32+) in the 32-bit slot; refused otherwise\n"
    "\n"
    "Requirements:\n"
    "  --systems LIST            supported Windows versions, comma-separated, from win95, win98,\n"
    "                            winme, winnt4, win2000, winxp, winvista, win7, win8, win81,\n"
    "                            win10, winlater (every later version); default\n"
    "                            winxp,winvista,win7,win8,win81,win10,winlater\n"
    "  --win10-releases MIN-MAX  accepted Windows 10 releases, e.g. 1809-2004 (default\n"
    "                            1507-9999; a MAX of 9999 also admits releases named by a\n"
    "                            display version such as 22H2)\n"
    "  --elevation MODE          how the setup program is started on Windows Vista and later\n"
    "                            when the loader does not run elevated (default noadmin):\n"
    "    0, none                 \"open\" with the user's rights; \" /noadmin\" appended only\n"
    "                            without /silent or /s\n"
    "    1, runas                with /silent or /s \"runas\" (the elevation prompt), nothing\n"
    "                            appended; without them \"open\", \" /noadmin\" appended\n"
    "    2, noadmin              \"open\" with the user's rights, \" /noadmin\" appended, with\n"
    "                            or without /silent or /s\n"
    "                            On Windows XP and earlier, or run elevated, the loader starts\n"
    "                            it directly with its own rights and appends nothing, whatever\n"
    "                            the mode.\n"
    "\n"
    "Messages (UTF-8 text, or @FILE for the UTF-8 content of FILE; at most 65,535 UTF-16\n"
    "code units; empty or absent: the loader shows its own, and build warns):\n"
    "  --wrong-arch-text TEXT    shown, unchanged, when the package has no setup program for the\n"
    "                            running Windows' architecture\n"
    "  --unsupported-text TEXT   shown when the running Windows version is not supported; the\n"
    "                            loader puts the running Windows' name (e.g. \"Windows Vista\")\n"
    "                            in place of every %USER% and %user% in it\n"
    "\n"
    "The setup program's own parameters (UTF-8 text, at most 8,191 UTF-16 code units, split\n"
    "as the loader splits its command line; they need a loader image that reads them):\n"
    "  --silent-parameters TEXT  what the setup program needs to run unattended (e.g. /S for\n"
    "                            NSIS), put before the run's own parameters when the run is\n"
    "                            unattended: a switch such as /quiet, /silent or /passive, or\n"
    "                            a window station nobody sees; a parameter the run already\n"
    "                            has is not given twice; interactive runs get none. Without\n"
    "                            it: those of an NSIS or Inno Setup installer stubpack\n"
    "                            recognises (\"\": none)\n"
    "  --passive-parameters TEXT used instead of --silent-parameters in a /passive run\n"
    "                            (default: the silent parameters)\n"
    "\n"
    "Integrity:\n"
    "  --crc-cover loader|all|BYTES  what the CRC-32 protects, counted from the package header:\n"
    "                            loader (default) up to the end of the texts, all up to the end\n"
    "                            of the appended data, or exactly BYTES bytes\n"
    "  --detached                the loader starts the setup program and ends without waiting\n"
    "                            or deleting it; the file size is then checked in 32 bits only\n"
    "\n"
    "Compression (one setting for both programs):\n"
    "  --format lzma1|lzma2      the streams' form (default lzma2: what does not compress is\n"
    "                            stored and copied back; lzma1 codes every byte)\n"
    "  --preset 0-9[e]           encoder preset (default 6); e for extra effort\n"
    "  --dict SIZE               dictionary size, e.g. 4M (default: the preset's)\n"
    "  --lc N, --lp N, --pb N    literal context bits, literal position bits, position bits\n"
    "                            (default 3, 0, 2; lc + lp at most 4, pb at most 4)\n"
    "  --end-marker              end each stream with an end marker (lzma1 only; default none)\n"
    "  --quiet                   no progress on standard error (shown otherwise for compressions\n"
    "                            over a second: in place on a terminal, else a line per 10 %)\n"
    "\n"
    "Output:\n"
    "  --json                    print, read back from OUT, its layout, sizes, CRC and the\n"
    "                            SHA-256 of each part and of the whole file, as one JSON object\n"
    "                            named as in inspect --json (instead of the one-line summary)\n"
    "\n"
    "Identity (what Windows shows for the package; the loader's manifest and other resources\n"
    "stay as they are):\n"
    "  --icon FILE.ico           the package's icon: every image of FILE.ico (PNG or BMP)\n"
    "  --version-info KEY=VALUE  one version string, UTF-8; repeat it for more keys, each key\n"
    "                            once. Any KEY (case-sensitive): CompanyName, FileDescription,\n"
    "                            FileVersion, ProductName, ProductVersion, LegalCopyright,\n"
    "                            LegalTrademarks, OriginalFilename, InternalName, Comments,\n"
    "                            PrivateBuild, SpecialBuild or one of the author's own. A\n"
    "                            FileVersion or ProductVersion of 1 to 4 numbers (e.g.\n"
    "                            2.1.0.7) also sets the numeric version; any other keeps its\n"
    "                            text and sets the numeric version from its leading numbers\n"
    "                            (\"2.1 beta\": 2.1.0.0, said on standard error), and without\n"
    "                            leading numbers is refused unless --version-numbers is given.\n"
    "                            Keys not given keep the loader's values (or those of\n"
    "                            --identity-from)\n"
    "  --version-numbers A.B.C.D the numeric file and product version (1 to 4 numbers of 0 to\n"
    "                            65535), whatever FileVersion and ProductVersion say\n"
    "  --identity-from FILE      the icon and version information of a PE file, typically the\n"
    "                            setup program; --icon and --version-info override its parts\n"
    "\n"
    "A package can be signed afterwards (Authenticode): the signature goes behind the minimum\n"
    "file size, where the loader does not look.\n"
    "What the setup program receives (command line, exit code): docs/setup-program.md\n"
    "\n";

// The number written after `before` in `text` (0 when there is none).
constexpr std::uint32_t NumberAfter(std::string_view text, std::string_view before) {
    std::uint32_t value = 0;
    std::size_t at = text.find(before);
    if (at == std::string_view::npos) return 0;
    for (at += before.size(); at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
    }
    return value;
}
// The help writes the open-ended release as a number: it must be the one the loader knows.
static_assert(NumberAfter(kBuildHelp, "1507-") == package::kOpenEndedWin10Release &&
              NumberAfter(kBuildHelp, "a MAX of ") == package::kOpenEndedWin10Release);

inline constexpr std::string_view kInspectHelp =
    "Usage: stubpack inspect PKG [--json]\n"
    "Shows every field of the loader header and the package header, the message texts, the\n"
    "supported systems and Windows 10 releases, the layout of the file (including bytes behind\n"
    "the minimum file size, such as a signature) and the verdict of each of the loader's\n"
    "checks, without decoding the setup programs (verify does that).\n"
    "  --json   the same as one JSON object, for scripts, with the SHA-256 of the file and\n"
    "           of each part of the layout\n"
    "Exits 0 whenever a report was made, whatever the verdict; the verdict is in the report.\n"
    "\n";

inline constexpr std::string_view kVerifyHelp =
    "Usage: stubpack verify PKG [--json]\n"
    "Runs the loader's checks in the loader's order: the loader header, the file size, the\n"
    "CRC-32 of the covered region, the package header, the setup programs and message texts\n"
    "the records point to; then decodes each setup program in the package to exactly its\n"
    "size. Lists each check on standard output; on a refusal prints the problem and the\n"
    "message a user of the loader would see on standard error.\n"
    "  --json   the verdict and the checks as one JSON object, named as in inspect --json\n"
    "\n";

inline constexpr std::string_view kExtractHelp =
    "Usage: stubpack extract PKG --variant 32|64 -o FILE\n"
    "Runs the loader's integrity checks and writes the decoded 32-bit or 64-bit setup program\n"
    "as FILE.\n"
    "  --variant 32|64   which setup program\n"
    "  -o, --output FILE where to write it\n"
    "\n";

}  // namespace stubpack
