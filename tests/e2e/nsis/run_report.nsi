; A real installer made with makensis, as the setup program of a package: run with /S, it writes
; the path it runs from and its command line, one a line, into the file that the variable
; STUB32_NSIS_REPORT names, and ends with exit code 43. Its own start-up reads the data behind
; its image from its own file, which it opens sharing reading only.
;
;   makensis -V2 -DOUTFILE=<the installer to make> run_report.nsi
Unicode true
Name "stub32 e2e"
OutFile "${OUTFILE}"
RequestExecutionLevel user
SilentInstall normal

Section
    ReadEnvStr $0 STUB32_NSIS_REPORT
    FileOpen $1 $0 w
    FileWrite $1 "$EXEPATH$\r$\n$CMDLINE$\r$\n"
    FileClose $1
    SetErrorLevel 43
SectionEnd
