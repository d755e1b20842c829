; An installer as authors make them, with a wizard: run with /S it installs without a word,
; otherwise its pages wait for someone to click. It installs one file into INSTALL_FOLDER, which
; holds the command line it was given, and ends with exit code 37.
;
;   makensis -V2 -DOUTFILE=<the installer to make> -DINSTALL_FOLDER=<folder> wizard_install.nsi
Unicode true
Name "Wizard Probe"
OutFile "${OUTFILE}"
InstallDir "${INSTALL_FOLDER}"
RequestExecutionLevel user

Page directory
Page instfiles

Section
    SetOutPath $INSTDIR
    FileOpen $0 "$INSTDIR\installed.txt" w
    FileWrite $0 "$CMDLINE"
    FileClose $0
    SetErrorLevel 37
SectionEnd
