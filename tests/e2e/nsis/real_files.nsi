; A real installer made with makensis that carries real files, compressed as NSIS compresses them
; (solid LZMA): run with /S it installs nothing, checks its own data at start-up (a copy that is
; not the installer byte for byte fails that check and installs nothing), writes the path it runs
; from into the file that the variable STUB32_NSIS_REPORT names, and ends with exit code 43.
;
;   makensis -V2 -DOUTFILE=<the installer to make> -DFILES=<a folder of files> real_files.nsi
Unicode true
Name "stub32 e2e"
OutFile "${OUTFILE}"
RequestExecutionLevel user
SetCompressor /SOLID lzma
CRCCheck force

Section
    ReadEnvStr $0 STUB32_NSIS_REPORT
    FileOpen $1 $0 w
    FileWrite $1 "$EXEPATH$\r$\n"
    FileClose $1
    SetErrorLevel 43
SectionEnd

; Carried, never installed: not selected.
Section /o "files"
    SetOutPath "$TEMP\stub32-e2e-never"
    File /r "${FILES}\*.*"
SectionEnd
