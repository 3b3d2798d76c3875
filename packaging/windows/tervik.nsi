; tervik-setup.exe: installs the service and, when the build has them, the window and the engine.
;
; Defined by the build (packaging/windows/CMakeLists.txt):
;   OUTFILE, VERSION, VERSION_QUAD, SERVICE_EXE    always
;   WINDOW_EXE                                     when the build has tervik.exe
;   ENGINE_DIR                                     a folder with xray.exe, geoip.dat, geosite.dat, wintun.dll
;
; Modes: interactive; silent "/S" (no questions, the data folder stays); "/S /update", the service's own
; update step run as SYSTEM by the task scheduler: the same replacement, without starting anything in
; the user's place. The data folder (ProgramData\tervik, with update\resume) is never touched here.

Unicode true
; The programs are 64-bit only, so is the installer (and it runs where they run).
Target amd64-unicode
ManifestSupportedOS all
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include FileFunc.nsh
!include MUI2.nsh

!define NAME "tervik"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\tervik"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define OFF_LINK "tervik - выключить туннель.lnk"
; SC_MANAGER_CONNECT; SERVICE_STOP | SERVICE_QUERY_STATUS; SERVICE_STOPPED, SERVICE_RUNNING.
!define SC_CONNECT 1
!define SVC_STOP_QUERY 0x24
!define SVC_STOPPED 1
!define SVC_RUNNING 4

Name "${NAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\tervik"
; An earlier installation's folder wins over the default (an update must land where the service is).
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${NAME} ${VERSION}"

VIProductVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=1049 "ProductName" "${NAME}"
VIAddVersionKey /LANG=1049 "FileDescription" "Установщик ${NAME}"
VIAddVersionKey /LANG=1049 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "LegalCopyright" "${NAME}"

!define MUI_ABORTWARNING
; No folder page: the service runs as SYSTEM from this folder, so it stays under Program Files,
; where only administrators write (an administrator's /D= still chooses another).
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

Var UpdateMode

; --- shared steps (one copy for the installer, one for the uninstaller) -----------------------------

; Stops the service "tervik" and waits up to 30 s for it to be stopped. Through the service manager
; itself, not an installed tervik-service.exe: an old or damaged one must not decide whether the
; update can go on. Not installed or already stopped is success.
!macro STOP_SERVICE un
Function ${un}StopService
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i ${SC_CONNECT}) p.r0'
  ${If} $0 != 0
    System::Call 'advapi32::OpenServiceW(p r0, w "tervik", i ${SVC_STOP_QUERY}) p.r1'
    ${If} $1 != 0
      DetailPrint "Останавливаю службу tervik"
      ; SERVICE_STATUS: seven DWORDs, the state is the second.
      System::Call '*(&i28) p.r2'
      StrCpy $4 0
      ${Do}
        StrCpy $3 0
        System::Call 'advapi32::QueryServiceStatus(p r1, p r2) i.r3'
        ${If} $3 == 0
          ${Break}
        ${EndIf}
        System::Call '*$2(i, i.r3)'
        ${If} $3 == ${SVC_STOPPED}
          ${Break}
        ${EndIf}
        ; A service still starting refuses the stop; it is asked again once it runs.
        ${If} $3 == ${SVC_RUNNING}
          System::Call 'advapi32::ControlService(p r1, i 1, p r2) i'
        ${EndIf}
        IntOp $4 $4 + 1
        ${If} $4 > 100
          DetailPrint "Служба tervik не остановилась за 30 с"
          ${Break}
        ${EndIf}
        Sleep 300
      ${Loop}
      System::Free $2
      System::Call 'advapi32::CloseServiceHandle(p r1)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r0)'
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro STOP_SERVICE ""
!insertmacro STOP_SERVICE "un."

; Given a path and then a number of tries on the stack, waits that many quarter seconds until no
; running program holds the file (a program's image cannot be opened for writing while it runs);
; leaves "free" or "busy" on the stack. A missing file is free.
!macro WAIT_FREE un
Function ${un}WaitFree
  Exch $1
  Exch
  Exch $0
  Push $2
  ${Do}
    ${IfNot} ${FileExists} "$0"
      StrCpy $0 free
      ${Break}
    ${EndIf}
    ClearErrors
    FileOpen $2 "$0" a
    ${IfNot} ${Errors}
      FileClose $2
      StrCpy $0 free
      ${Break}
    ${EndIf}
    IntOp $1 $1 - 1
    ${If} $1 < 0
      StrCpy $0 busy
      ${Break}
    ${EndIf}
    Sleep 250
  ${Loop}
  Pop $2
  Exch $0
  Exch
  Pop $1
FunctionEnd
!macroend
!insertmacro WAIT_FREE ""
!insertmacro WAIT_FREE "un."

; Runs "tervik-service.exe WORD" hidden; $0 is its exit code ("error" when it did not start), $1 its
; output. The program writes UTF-8, which nsExec read in the ANSI code page: the bytes are taken back
; and read again as UTF-8, so its Russian texts stay readable.
!macro SERVICE_COMMAND_FN un
Function ${un}ServiceCommand
  Exch $0
  Push $2
  Push $3
  nsExec::ExecToStack '"$INSTDIR\tervik-service.exe" $0'
  Pop $0
  Pop $1
  System::Call 'kernel32::WideCharToMultiByte(i 0, i 0, w r1, i -1, p 0, i 0, p 0, p 0) i.r2'
  ${If} $2 > 0
    System::Alloc $2
    Pop $3
    System::Call 'kernel32::WideCharToMultiByte(i 0, i 0, w r1, i -1, p r3, i r2, p 0, p 0)'
    System::Call 'kernel32::MultiByteToWideChar(i 65001, i 0, p r3, i -1, w .r1, i ${NSIS_MAX_STRLEN})'
    System::Free $3
  ${EndIf}
  Pop $3
  Pop $2
  Exch $0
FunctionEnd
!macroend
!insertmacro SERVICE_COMMAND_FN ""
!insertmacro SERVICE_COMMAND_FN "un."

!macro SERVICE_COMMAND UN WORD
  Push "${WORD}"
  Call ${UN}ServiceCommand
  Pop $0
!macroend

; Puts a program in place once nothing runs it, waiting TRIES quarter seconds. One that still runs
; after the wait (the user's window, which ends only from its tray) is moved aside, not overwritten:
; it carries on from the old file, its restart picks up the new one, and the old file goes at the next
; installation or reboot.
!macro PUT_PROGRAM SRC FILE TRIES
  Push "$INSTDIR\${FILE}"
  Push ${TRIES}
  Call WaitFree
  Pop $0
  ${If} $0 == busy
    DetailPrint "${FILE} ещё работает: старая копия отложена до перезагрузки"
    Delete "$INSTDIR\${FILE}.old"
    ClearErrors
    Rename "$INSTDIR\${FILE}" "$INSTDIR\${FILE}.old"
    ${If} ${Errors}
      ; A copy from an earlier update still runs under that name: a name of its own for this one.
      GetTempFileName $0 "$INSTDIR"
      Delete "$0"
      Rename "$INSTDIR\${FILE}" "$0"
      Delete /REBOOTOK "$0"
    ${EndIf}
    Delete /REBOOTOK "$INSTDIR\${FILE}.old"
    ; A leftover that the next installation deletes anyway is no reason to offer a reboot.
    SetRebootFlag false
  ${EndIf}
  File "/oname=${FILE}" "${SRC}"
!macroend

; Removes an installed program once nothing runs it; one still held goes at the next reboot.
!macro UN_REMOVE FILE TRIES
  Push "$INSTDIR\${FILE}"
  Push ${TRIES}
  Call un.WaitFree
  Pop $0
  Delete /REBOOTOK "$INSTDIR\${FILE}"
  Delete /REBOOTOK "$INSTDIR\${FILE}.old"
!macroend

; Fails the run. A silent run (an update as SYSTEM) has nobody to tell: the reason goes to setup.log
; beside the programs, where only administrators write.
!macro FAIL TEXT
  DetailPrint "${TEXT}"
  FileOpen $9 "$INSTDIR\setup.log" w
  FileWriteUTF16LE /BOM $9 "${TEXT}$\r$\n"
  FileClose $9
  MessageBox MB_OK|MB_ICONSTOP "${TEXT}" /SD IDOK
  SetErrorLevel 2
  Quit
!macroend

; One installer or uninstaller at a time: the user's and a scheduled update would overwrite each
; other's files. The lock is a file only administrators can create, held open without sharing for
; the whole run and gone when the process ends however it ends; a named object in the global
; namespace could be taken first by any account and block every update. (GENERIC_WRITE, no
; sharing, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE; ERROR_SHARING_VIOLATION means another runs.)
!define SETUP_LOCK "$PROGRAMFILES64\tervik-setup.lock"
!macro ONE_AT_A_TIME
  System::Call 'kernel32::CreateFileW(w "${SETUP_LOCK}", i 0x40000000, i 0, p 0, i 2, i 0x04000000, p 0) p.r0 ?e'
  Pop $1
  ${If} $1 == 32
    MessageBox MB_OK|MB_ICONEXCLAMATION "Установщик tervik уже работает." /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
!macroend

; --- installer --------------------------------------------------------------------------------------

Function .onInit
  SetShellVarContext all
  SetRegView 64
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/update" $R1
  ${If} ${Errors}
    StrCpy $UpdateMode 0
  ${Else}
    StrCpy $UpdateMode 1
    SetSilent silent
    ; As SYSTEM the temporary folder is the system's, where every account may create files; the
    ; plug-ins this run loads are unpacked beside the installer instead, in the service's update
    ; folder, which only SYSTEM and administrators can write.
    UnsafeStrCpy $TEMP "$EXEDIR"
  ${EndIf}
  !insertmacro ONE_AT_A_TIME
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_OK|MB_ICONSTOP "Для установки tervik нужны права администратора." /SD IDOK
    SetErrorLevel 4
    Quit
  ${EndIf}
FunctionEnd

Section "tervik"
  SetShellVarContext all
  SetRegView 64
  SetOutPath "$INSTDIR"
  ${If} $UpdateMode == 1
    DetailPrint "Обновление tervik до ${VERSION}"
  ${EndIf}

  ; The tunnel goes down with the service; its engine lives in the service's job and ends with it.
  Call StopService
  Delete "$INSTDIR\setup.log"
  Delete "$INSTDIR\tervik-service.exe.old"
  Delete "$INSTDIR\tervik.exe.old"
  Delete "$INSTDIR\xray.exe.old"

  ; The service's process and its engine end moments after the stop: up to 30 s for them.
  !insertmacro PUT_PROGRAM "${SERVICE_EXE}" "tervik-service.exe" 120
!ifdef WINDOW_EXE
  !insertmacro PUT_PROGRAM "${WINDOW_EXE}" "tervik.exe" 8
!endif
!ifdef ENGINE_DIR
!if /FileExists "${ENGINE_DIR}/xray.exe"
  !insertmacro PUT_PROGRAM "${ENGINE_DIR}/xray.exe" "xray.exe" 120
!endif
!if /FileExists "${ENGINE_DIR}/wintun.dll"
  !insertmacro PUT_PROGRAM "${ENGINE_DIR}/wintun.dll" "wintun.dll" 120
!endif
!if /FileExists "${ENGINE_DIR}/geoip.dat"
  File "/oname=geoip.dat" "${ENGINE_DIR}/geoip.dat"
!endif
!if /FileExists "${ENGINE_DIR}/geosite.dat"
  File "/oname=geosite.dat" "${ENGINE_DIR}/geosite.dat"
!endif
!endif

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; All users' menu: an update runs as SYSTEM, whose own menu nobody sees.
  CreateDirectory "$SMPROGRAMS\tervik"
!ifdef WINDOW_EXE
  CreateShortcut "$SMPROGRAMS\tervik\tervik.lnk" "$INSTDIR\tervik.exe"
  ; At every logon of every user, straight to the tray (the same reason: HKLM, not SYSTEM's HKCU).
  WriteRegStr HKLM "${RUN_KEY}" "tervik" '"$INSTDIR\tervik.exe" --tray'
!endif
  ; The way back to the direct internet when the window itself is the trouble.
  CreateShortcut "$SMPROGRAMS\tervik\${OFF_LINK}" "$INSTDIR\tervik-service.exe" "off" "$INSTDIR\tervik-service.exe" 0

  ; Registered anew (the path may have changed) and started; it reads update\resume itself.
  DetailPrint "Регистрирую и запускаю службу tervik"
  !insertmacro SERVICE_COMMAND "" "install"
  ${If} $0 != 0
    !insertmacro FAIL "Служба tervik не запустилась (код $0): $1"
  ${EndIf}

  ; The engine is not part of every build: without it the service runs, but no tunnel comes up.
  StrCpy $2 ""
  ${IfNot} ${FileExists} "$INSTDIR\xray.exe"
    StrCpy $2 "$2 xray.exe"
  ${EndIf}
  ${IfNot} ${FileExists} "$INSTDIR\geoip.dat"
    StrCpy $2 "$2 geoip.dat"
  ${EndIf}
  ${IfNot} ${FileExists} "$INSTDIR\geosite.dat"
    StrCpy $2 "$2 geosite.dat"
  ${EndIf}
  ${IfNot} ${FileExists} "$INSTDIR\wintun.dll"
    StrCpy $2 "$2 wintun.dll"
  ${EndIf}
  ${If} $2 != ""
    DetailPrint "Нет файлов ядра:$2"
    MessageBox MB_OK|MB_ICONEXCLAMATION "Ядро туннеля не установлено, не хватает файлов:$2.$\r$\nПоложите их рядом со службой, в папку $INSTDIR, иначе туннель не включится." /SD IDOK
  ${EndIf}
SectionEnd

; --- uninstaller ------------------------------------------------------------------------------------

Function un.onInit
  SetShellVarContext all
  SetRegView 64
  !insertmacro ONE_AT_A_TIME
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_OK|MB_ICONSTOP "Для удаления tervik нужны права администратора." /SD IDOK
    SetErrorLevel 4
    Quit
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64
  ; The service's own removal also takes back the routes a crashed run left behind.
  ${If} ${FileExists} "$INSTDIR\tervik-service.exe"
    DetailPrint "Останавливаю и удаляю службу tervik"
    !insertmacro SERVICE_COMMAND "un." "uninstall"
    ${If} $0 != 0
      !insertmacro FAIL "Служба tervik не удалилась (код $0): $1"
    ${EndIf}
  ${Else}
    Call un.StopService
  ${EndIf}
  ; A scheduled update must not bring the programs back.
  nsExec::ExecToStack '"$SYSDIR\schtasks.exe" /Delete /TN tervik-update /F'
  Pop $0
  Pop $0

  DeleteRegValue HKLM "${RUN_KEY}" "tervik"
  Delete "$SMPROGRAMS\tervik\tervik.lnk"
  Delete "$SMPROGRAMS\tervik\${OFF_LINK}"
  RMDir "$SMPROGRAMS\tervik"

  ; Only the files this installer puts there: the folder may hold something of the user's.
  !insertmacro UN_REMOVE "tervik.exe" 8
  !insertmacro UN_REMOVE "xray.exe" 120
  !insertmacro UN_REMOVE "tervik-service.exe" 120
  !insertmacro UN_REMOVE "wintun.dll" 8
  Delete "$INSTDIR\geoip.dat"
  Delete "$INSTDIR\geosite.dat"
  ; Copies of the window moved aside under a name of their own (GetTempFileName's "ns*.tmp").
  Delete /REBOOTOK "$INSTDIR\ns*.tmp"
  Delete "$INSTDIR\setup.log"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ; The subscription, settings and logs stay unless the user says otherwise; a silent removal keeps
  ; them.
  ${If} $APPDATA != ""
  ${AndIf} ${FileExists} "$APPDATA\tervik\*.*"
    ${If} ${Cmd} `MessageBox MB_YESNO|MB_ICONQUESTION "Удалить и данные tervik (подписку, настройки, журналы) из папки $APPDATA\tervik?" /SD IDNO IDYES`
      RMDir /r "$APPDATA\tervik"
    ${EndIf}
  ${EndIf}
  ${If} ${RebootFlag}
    MessageBox MB_OK|MB_ICONINFORMATION "Часть файлов tervik ещё занята и удалится после перезагрузки." /SD IDOK
  ${EndIf}
SectionEnd
