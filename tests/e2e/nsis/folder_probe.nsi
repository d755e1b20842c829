; A silent NSIS installer that installs nothing: it writes the install folder it was given, and
; whether it knew of " /noadmin", to OUTPUT_FILE. With FIXED defined, .onInit takes the
; appended " /noadmin" off the install folder again, as docs/setup-program.md shows.
Name "Folder probe"
OutFile "${OUTPUT}"
InstallDir "C:\Probe"
RequestExecutionLevel user
SilentInstall silent
!include "FileFunc.nsh"
!include "LogicLib.nsh"
Var NoAdmin

!ifdef FIXED
Function .onInit
  ; After /D=, the loader's " /noadmin" is the end of $INSTDIR (its slash dropped).
  StrCpy $0 $INSTDIR "" -8
  ${If} $0 == " noadmin"
    StrCpy $INSTDIR $INSTDIR -8
    StrCpy $NoAdmin "yes"
  ${EndIf}
  ; Without /D=, the switch is an ordinary option.
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/noadmin" $2
  ${IfNot} ${Errors}
    StrCpy $NoAdmin "yes"
  ${EndIf}
FunctionEnd
!endif

Section
  FileOpen $0 "${OUTPUT_FILE}" w
  FileWrite $0 "$INSTDIR|$NoAdmin"
  FileClose $0
SectionEnd
