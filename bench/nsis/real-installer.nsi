; A real installer for the loader to carry: files of this machine (its documentation, fonts and
; wine's DLLs, listed by bench/suite/installers.py in FILES), solid LZMA with NSIS's own
; dictionary, as an author would ship them. Started, it ends at once with exit code 0 (.onInit
; quits before anything is unpacked, and the CRC check that would read the whole file is off):
; the bench times what the loader does with the installer's bytes, not an installation.
;
;   makensis -DFILES=path/to/files.nsh -DOUTFILE=path/to/setup.exe real-installer.nsi
Unicode true
SetCompressor /SOLID lzma
CRCCheck off
Name "stub32 benchmark files"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\stub32-bench-files"
SilentInstall silent
RequestExecutionLevel user

Function .onInit
    SetErrorLevel 0
    Quit
FunctionEnd

Section
    !include "${FILES}"
SectionEnd
