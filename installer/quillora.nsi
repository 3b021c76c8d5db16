; The installer of Quillora for PC: QuilloraPC-Setup-<version>.exe.
;
; A per-user install (no administrator rights) into the user's local
; programs folder, with a Start-menu shortcut and an entry in the user's
; installed-programs list. Switches: /S installs without asking; /RELAUNCH
; starts the installed program (in the background) when done. A running copy
; is closed, and its end awaited, before its file is replaced. The
; uninstaller removes the program, its start-with-Windows entry and its
; shortcut, and keeps the data folder (%APPDATA%\QuilloraPC) with the
; paired phones.
;
; Defined by the build (makensis -D...): VERSION (the version text),
; VERSION4 (four dot-separated numbers), PRODUCT, PUBLISHER, DESCRIPTION
; (the texts of the program's version block), ICON (the program's icon),
; EXE (the program to install) and OUTFILE.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh

!define PROGRAM "QuilloraPC.exe"
!define UNINSTALLER "Uninstall.exe"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuilloraPC"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "QuilloraPC"
; The hidden top-level windows of a running program, with the tray and
; without it; WM_CLOSE to either ends the program cleanly.
!define TRAY_CLASS "QuilloraPC.Tray"
!define INTERRUPT_CLASS "QuilloraPC.Interrupt"
; How long a running copy may take to end, in steps of 100 ms.
!define CLOSE_STEPS 100

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\QuilloraPC"
ShowInstDetails nevershow
ShowUninstDetails nevershow
Icon "${ICON}"
UninstallIcon "${ICON}"

; The program's version block.
VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${DESCRIPTION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION4}"
VIAddVersionKey /LANG=1033 "InternalName" "QuilloraPC"
VIAddVersionKey /LANG=1033 "OriginalFilename" "QuilloraPC.exe"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION4}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var Relaunch

; Asks a running copy whose hidden window has the class on the stack to
; end (WM_CLOSE) and waits, bounded, for its process to exit.
!macro CloseWindows un
Function ${un}CloseWindows
  Exch $3
  Push $0
  Push $1
  Push $2
  StrCpy $2 0
  ${Do}
    FindWindow $0 "$3" ""
    ${If} $0 = 0
    ${OrIf} $2 >= 10
      ${ExitDo}
    ${EndIf}
    StrCpy $1 0
    System::Call "user32::GetWindowThreadProcessId(p r0, *i .r1) i"
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
    ${If} $1 <> 0
      ; SYNCHRONIZE: enough to wait for the process to end.
      System::Call "kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r1"
      ${If} $1 != 0
        System::Call "kernel32::WaitForSingleObject(p r1, i 10000) i"
        System::Call "kernel32::CloseHandle(p r1) i"
      ${EndIf}
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
  Pop $2
  Pop $1
  Pop $0
  Pop $3
FunctionEnd

; Closes every running copy and waits, bounded, until the program file can
; be replaced.
Function ${un}CloseRunning
  Push $0
  Push $1
  Push "${TRAY_CLASS}"
  Call ${un}CloseWindows
  Push "${INTERRUPT_CLASS}"
  Call ${un}CloseWindows
  ; The file may stay locked for a moment after the process ended.
  StrCpy $1 0
  ${Do}
    ClearErrors
    ${IfNot} ${FileExists} "$INSTDIR\${PROGRAM}"
      ${ExitDo}
    ${EndIf}
    FileOpen $0 "$INSTDIR\${PROGRAM}" a
    ${IfNot} ${Errors}
      FileClose $0
      ${ExitDo}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 >= ${CLOSE_STEPS}
      ${ExitDo}
    ${EndIf}
    Sleep 100
  ${Loop}
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro CloseWindows ""
!insertmacro CloseWindows "un."

Function .onInit
  StrCpy $Relaunch 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/RELAUNCH" $1
  ${IfNot} ${Errors}
    StrCpy $Relaunch 1
  ${EndIf}
FunctionEnd

Section "Install"
  Call CloseRunning
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=${PROGRAM}" "${EXE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ${If} $Relaunch = 1
    Exec '"$INSTDIR\${PROGRAM}" --background'
  ${EndIf}
SectionEnd

Section "Uninstall"
  Call un.CloseRunning
  Delete "$INSTDIR\${PROGRAM}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
