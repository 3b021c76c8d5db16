; The installer of Quillora for PC: QuilloraPC-Setup-<version>.exe.
;
; A per-user install (no administrator rights) into the user's local
; programs folder, with a Start-menu shortcut and an entry in the user's
; installed-programs list. An installed copy (the folder its programs-list
; entry names) is replaced in place. Switches: /S installs without asking;
; /RELAUNCH starts the installed program (in the background) when done;
; /D=<folder> installs elsewhere. A running copy is closed, and the end of
; its process awaited, before its file is replaced. The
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
; How long a running copy may take to end.
!define CLOSE_SECONDS 15
; Room for this many process ids (4 bytes each) when looking for a copy.
!define PID_BYTES 32768

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\QuilloraPC"
; An installed copy is replaced where it is, wherever the user put it.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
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

Page directory SkipWhenInstalled
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var Relaunch

; An update goes where the installed copy is: no folder to choose.
Function SkipWhenInstalled
  Push $0
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
    Pop $0
    Abort
  ${EndIf}
  Pop $0
FunctionEnd

;; Asks every running copy to end: WM_CLOSE to each hidden window of the
; class on the stack. A copy that has already begun to end has none.
!macro AskToClose un
Function ${un}AskToClose
  Exch $3
  Push $0
  StrCpy $0 0
  ${Do}
    FindWindow $0 "$3" "" 0 $0
    ${If} $0 = 0
      ${ExitDo}
    ${EndIf}
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=2000
  ${Loop}
  Pop $0
  Pop $3
FunctionEnd
!macroend

; Pushes a handle (SYNCHRONIZE) to a running process whose program is
; $INSTDIR\${PROGRAM}, or 0 when none runs. The process itself is looked
; for, not a window: a copy that ends has closed its windows first.
!macro FindRunning un
Function ${un}FindRunning
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $6 0
  System::Alloc ${PID_BYTES}
  Pop $0
  System::Call "kernel32::K32EnumProcesses(p r0, i ${PID_BYTES}, *i .r1) i .r2"
  ${If} $2 = 0
    StrCpy $1 0
  ${EndIf}
  IntOp $1 $1 / 4
  StrCpy $2 0
  ${DoWhile} $2 < $1
    IntOp $3 $2 * 4
    IntPtrOp $3 $0 + $3
    System::Call "*$3(i .r4)"
    IntOp $2 $2 + 1
    ${If} $4 = 0
      ${Continue}
    ${EndIf}
    ; PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE
    System::Call "kernel32::OpenProcess(i 0x00101000, i 0, i r4) p .r4"
    ${If} $4 P= 0
      ${Continue}
    ${EndIf}
    StrCpy $5 ""
    System::Call "kernel32::QueryFullProcessImageNameW(p r4, i 0, w .r5, *i ${NSIS_MAX_STRLEN}) i"
    ${If} $5 == "$INSTDIR\${PROGRAM}"
      StrCpy $6 $4
      ${Break}
    ${EndIf}
    System::Call "kernel32::CloseHandle(p r4) i"
  ${Loop}
  System::Free $0
  StrCpy $0 $6
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd
!macroend

; Closes every running copy of the installed program and waits for its
; process to end, at most CLOSE_SECONDS; a copy still running then is
; named in a message box (shown even when silent: the program cannot be
; replaced while it runs), whose Retry waits again and Cancel ends the
; installer.
!macro CloseRunning un
Function ${un}CloseRunning
  Push $0
  Push $1
  Push $2
  retry:
  Push "${TRAY_CLASS}"
  Call ${un}AskToClose
  Push "${INTERRUPT_CLASS}"
  Call ${un}AskToClose
  System::Call "kernel32::GetTickCount() i .r1"
  IntOp $1 $1 + ${CLOSE_SECONDS}000
  ${Do}
    Call ${un}FindRunning
    Pop $0
    ${If} $0 P= 0
      ${ExitDo}
    ${EndIf}
    System::Call "kernel32::GetTickCount() i .r2"
    IntOp $2 $1 - $2
    ${If} $2 > 0
      System::Call "kernel32::WaitForSingleObject(p r0, i r2) i .r2"
    ${Else}
      StrCpy $2 -1
    ${EndIf}
    System::Call "kernel32::CloseHandle(p r0) i"
    ${If} $2 <> 0
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION|MB_TOPMOST "${PRODUCT} is still running, so it can't be replaced.$\r$\n$\r$\nQuit it with $\"Quit Quillora$\" in the menu of its icon in the notification area, then click Retry." IDRETRY retry
      Abort "${PRODUCT} is still running."
    ${EndIf}
  ${Loop}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend

!insertmacro AskToClose ""
!insertmacro AskToClose "un."
!insertmacro FindRunning ""
!insertmacro FindRunning "un."
!insertmacro CloseRunning ""
!insertmacro CloseRunning "un."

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
