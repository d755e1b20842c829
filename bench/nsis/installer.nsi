; The NSIS installer that a stub32 package is timed against: the same setup program, solid LZMA
; with the same 4 MiB dictionary, silent, no elevation, extracted to the temporary folder, run,
; waited for and deleted, ending with the setup program's exit code.
;
;   makensis -DSETUP=path/to/setup.exe -DOUTFILE=path/to/nsis.exe installer.nsi
Unicode true
SetCompressor /SOLID lzma
SetCompressorDictSize 4
Name "stub32 benchmark"
OutFile "${OUTFILE}"
SilentInstall silent
RequestExecutionLevel user
AutoCloseWindow true

Section
    SetOutPath $TEMP
    File "/oname=nsis-setup.exe" "${SETUP}"
    ExecWait '"$TEMP\nsis-setup.exe"' $0
    Delete "$TEMP\nsis-setup.exe"
    SetErrorLevel $0
SectionEnd
