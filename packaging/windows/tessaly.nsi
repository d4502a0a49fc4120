; Per-user installer of Tessaly for Windows: packs the application folder as windeployqt lays
; it out (tessaly.exe, the restart helper tessaly-updater.exe beside it, Qt's libraries,
; plugins and QML modules) into %LOCALAPPDATA%\Programs\Tessaly, with a Start menu entry and an
; uninstaller. No administrator rights: the self-updater replaces files in that folder.
;
;   makensis /DAPP_DIR=<application folder> /DVERSION=<x.y.z> [/DOUTFILE=<setup.exe>] tessaly.nsi

Unicode true

!ifndef APP_DIR
  !error "Give the application folder: /DAPP_DIR=<folder>"
!endif
!ifndef VERSION
  !error "Give the version: /DVERSION=<x.y.z>"
!endif
!ifndef OUTFILE
  !define OUTFILE "tessaly-${VERSION}-setup.exe"
!endif
!if ! /FileExists "${APP_DIR}\tessaly.exe"
  !error "${APP_DIR} holds no tessaly.exe"
!endif
!if ! /FileExists "${APP_DIR}\tessaly-updater.exe"
  !error "${APP_DIR} holds no tessaly-updater.exe: the restart helper must sit beside the app"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessaly"

Name "Tessaly"
OutFile "${OUTFILE}"
RequestExecutionLevel user
; Fixed, with no folder page: the uninstaller removes this folder whole, updates included.
InstallDir "$LOCALAPPDATA\Programs\Tessaly"
SetCompressor /SOLID lzma
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Tessaly"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "Tessaly installer"
VIAddVersionKey /LANG=1033 "CompanyName" "Orvanta"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Orvanta"

!include "MUI2.nsh"
!define MUI_FINISHPAGE_RUN "$INSTDIR\tessaly.exe"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "German"

Section "Tessaly"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  ; A config.json in the folder (a site's own build) comes along; one already installed stays
  ; when the folder has none.
  File /r "${APP_DIR}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Tessaly.lnk" "$INSTDIR\tessaly.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Tessaly"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Orvanta"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tessaly.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\Tessaly.lnk"
  ; Everything in the folder is Tessaly's, including what updates added (update\, update.log,
  ; version.json) and config.json.
  RMDir /r "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
