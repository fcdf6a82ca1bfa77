; The Windows installer: the portable folder's files, installed for the current user alone (no
; administrator rights), a Start-menu entry, an uninstaller that Windows lists, and, each as a
; component, the folder on the user's PATH and the .kpa file type.
; makensis -DVERSION=0.1.0 -DSTAGE=<the portable folder> -DFILES=<uninstall list> -DOUTFILE=<setup>
; FILES is made by scripts/package-windows: a Delete line for every file of STAGE and an RMDir
; line for every folder, deepest first, so that the uninstaller removes what was installed and
; nothing else, even when the user installed into a folder that holds files of their own.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel user

!include MUI2.nsh
!include LogicLib.nsh
!include StrFunc.nsh
!include WinMessages.nsh

!define NAME "KPA Bundler"
!define PROGID "KpaBundler.Archive"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${NAME}"
!define SETTINGS_KEY "Software\${NAME}"

Name "${NAME} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${NAME}"
InstallDirRegKey HKCU "${SETTINGS_KEY}" "InstallDir"
BrandingText "${NAME} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${NAME}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${NAME} installer"
VIAddVersionKey "LegalCopyright" "KPA Bundler developers"

!define MUI_FINISHPAGE_RUN "$INSTDIR\kpa-bundler.exe"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

${StrStr}
${UnStrRep}

Var path_value

; The user's own PATH into $path_value, the error flag set when there is one but it is longer than
; this installer's texts (1024 characters) can hold whole.
!macro READ_USER_PATH
    ClearErrors
    ReadRegStr $path_value HKCU "Environment" "Path"
    ${If} ${Errors}
        ; Either no such value, which is no error, or one too long to read: told apart by name.
        ClearErrors
        StrCpy $0 0
        ${Do}
            EnumRegValue $1 HKCU "Environment" $0
            ${IfThen} $1 == "" ${|} ${ExitDo} ${|}
            ${If} $1 == "Path"
                SetErrors
                ${ExitDo}
            ${EndIf}
            IntOp $0 $0 + 1
        ${Loop}
    ${EndIf}
!macroend

!macro WRITE_USER_PATH
    ${If} $path_value == ""
        DeleteRegValue HKCU "Environment" "Path"
    ${Else}
        WriteRegExpandStr HKCU "Environment" "Path" $path_value
    ${EndIf}
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=500
!macroend

Section "!${NAME}" section_program
    SectionIn RO
    SetShellVarContext current
    SetOutPath "$INSTDIR"
    File /r "${STAGE}/*"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\kpa-bundler.exe"

    WriteRegStr HKCU "${SETTINGS_KEY}" "InstallDir" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "KPA Bundler developers"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kpa-bundler.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The folder joins the user's own PATH (never the system's), so that `kpa-bundler` in a new cmd or
; PowerShell window runs kpa-bundler.com. A PATH this installer cannot read whole is left as it
; is: writing back a cut one would lose the rest.
Section "Add to PATH" section_path
    !insertmacro READ_USER_PATH
    StrLen $0 $path_value
    StrLen $1 $INSTDIR
    IntOp $0 $0 + $1
    ${If} ${Errors}
    ${OrIf} $0 >= 1000
        DetailPrint "Your PATH is too long to change safely here: add $INSTDIR to it yourself."
    ${Else}
        ${StrStr} $1 ";$path_value;" ";$INSTDIR;"
        ${If} $1 == ""
            ${If} $path_value == ""
                StrCpy $path_value "$INSTDIR"
            ${Else}
                StrCpy $path_value "$path_value;$INSTDIR"
            ${EndIf}
            !insertmacro WRITE_USER_PATH
            WriteRegDWORD HKCU "${SETTINGS_KEY}" "OnPath" 1
        ${EndIf}
    ${EndIf}
SectionEnd

; The .kpa archives get their name in Explorer; an association another program made is kept.
Section "The .kpa file type" section_file_type
    WriteRegStr HKCU "Software\Classes\${PROGID}" "" "KPA Bundler archive"
    WriteRegStr HKCU "Software\Classes\${PROGID}\DefaultIcon" "" "$INSTDIR\kpa-bundler.exe,0"
    WriteRegStr HKCU "Software\Classes\.kpa\OpenWithProgids" "${PROGID}" ""
    ReadRegStr $0 HKCU "Software\Classes\.kpa" ""
    ${If} $0 == ""
        WriteRegStr HKCU "Software\Classes\.kpa" "" "${PROGID}"
    ${EndIf}
    System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
    !insertmacro MUI_DESCRIPTION_TEXT ${section_program} "The desktop tool, its command line and its compiler."
    !insertmacro MUI_DESCRIPTION_TEXT ${section_path} "Run kpa-bundler from cmd and PowerShell (your own PATH only)."
    !insertmacro MUI_DESCRIPTION_TEXT ${section_file_type} "Name .kpa archives as KPA Bundler archives in Explorer."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Section "Uninstall"
    SetShellVarContext current
    Delete "$SMPROGRAMS\${NAME}.lnk"

    ReadRegDWORD $0 HKCU "${SETTINGS_KEY}" "OnPath"
    ${If} $0 == 1
        !insertmacro READ_USER_PATH
        ${IfNot} ${Errors}
            ; Only the entry the installer added, wherever it now stands; the rest as it is.
            ${UnStrRep} $path_value ";$path_value;" ";$INSTDIR;" ";"
            StrCpy $path_value $path_value "" 1
            StrCpy $path_value $path_value -1
            !insertmacro WRITE_USER_PATH
        ${EndIf}
    ${EndIf}

    ReadRegStr $0 HKCU "Software\Classes\.kpa" ""
    ${If} $0 == "${PROGID}"
        DeleteRegValue HKCU "Software\Classes\.kpa" ""
    ${EndIf}
    DeleteRegValue HKCU "Software\Classes\.kpa\OpenWithProgids" "${PROGID}"
    DeleteRegKey /ifempty HKCU "Software\Classes\.kpa\OpenWithProgids"
    DeleteRegKey /ifempty HKCU "Software\Classes\.kpa"
    DeleteRegKey HKCU "Software\Classes\${PROGID}"

    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    DeleteRegKey HKCU "${SETTINGS_KEY}"

    !include "${FILES}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
SectionEnd
