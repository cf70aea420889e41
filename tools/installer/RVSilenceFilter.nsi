; RV Silence Filter: one installer for the 64-bit and the 32-bit DirectShow filter.
;
;   makensis -DSTAGE=<dir> -DOUTDIR=<dir> [-DPE=<cmake/pe.sh> -DEPOCH=<seconds>]
;            [-DSIGN=<cmake/sign.sh>] RVSilenceFilter.nsi
;
; STAGE (made by release.sh) holds rv_version.nsh (the build's version), README.txt,
; include\RuvoFilterInterface.h, and x64\ and x86\ with RVSilenceSourceFilter.dll,
; RVSilenceProbe.exe and RVLogCollector.exe of each build.
;
; Both bitnesses go into one program folder, x64\ and x86\ side by side; each DLL
; is registered by the regsvr32 of its own bitness, so 64-bit hosts find the one
; and 32-bit hosts the other.
;
; The component "List as an audio input" (on by default; /NOCAPTURE leaves it
; out of a silent install) lists both DLLs in the audio input category, so that
; recording programs can choose the filter; uninstalling removes that listing.
;
; Exit codes: 0 done, 1 cancelled, 2 aborted, 3 a DLL failed to register or
; unregister, 32 a file in use, 740 not elevated, 1633 not 64-bit Windows,
; 3010 done but a file in use is removed at the next restart (uninstaller).

Unicode true
!ifndef STAGE
  !error "usage: makensis -DSTAGE=<dir> -DOUTDIR=<dir> RVSilenceFilter.nsi"
!endif
!ifndef OUTDIR
  !error "usage: makensis -DSTAGE=<dir> -DOUTDIR=<dir> RVSilenceFilter.nsi"
!endif
!include "${STAGE}\rv_version.nsh"
!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh
; release.sh passes PE and EPOCH: the installer's and the uninstaller's PE
; headers get the commit time instead of the time makensis's stub was built.
; The uninstaller is made here and stored inside the installer: with SIGN it is
; signed as it is made, after its time stamp. The installer itself is signed
; after makensis.
!ifdef EPOCH
  !packhdr "${OUTDIR}/exehead.tmp" 'sh "${PE}" stamp "${OUTDIR}/exehead.tmp" ${EPOCH}'
  !uninstfinalize 'sh "${PE}" stamp "%1" ${EPOCH}' = 0
!endif
!ifdef SIGN
  !uninstfinalize 'sh "${SIGN}" "%1"' = 0
!endif

!define DLL "RVSilenceSourceFilter.dll"
!define CLSID_FILTER "{4F1C8A2B-7D3E-4B9A-A1C6-2E5D9B0F7C34}"
; CLSID_LegacyAmFilterCategory: where IFilterMapper2 puts the filter.
!define CATEGORY "{083863F1-70DE-11D0-BD40-00A0C911CE86}"
!define AUDIO_INPUT "{33D9A762-90C8-11D0-BD43-00A0C911CE86}"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\RVSilenceFilter"
!define ERR_REGISTRATION 3
!define ERR_SHARING_VIOLATION 32
!define ERR_REBOOT_REQUIRED 3010
!define ERR_ELEVATION_REQUIRED 740
!define ERR_PLATFORM_UNSUPPORTED 1633

Name "${RV_PRODUCT_NAME} ${RV_VERSION}"
OutFile "${OUTDIR}\RVSilenceFilterSetup-${RV_VERSION}.exe"
InstallDir "$PROGRAMFILES64\${RV_PRODUCT_NAME}"
RequestExecutionLevel admin
; A file that cannot be written (in use, no rights) stops the install instead of
; being skipped without a word; in silent mode too.
AllowSkipFiles off
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show
BrandingText "${RV_COMPANY_NAME}"

VIProductVersion "${RV_VERSION}.0"
VIFileVersion "${RV_VERSION}.0"
VIAddVersionKey "ProductName" "${RV_PRODUCT_NAME}"
VIAddVersionKey "CompanyName" "${RV_COMPANY_NAME}"
VIAddVersionKey "LegalCopyright" "${RV_COPYRIGHT}"
VIAddVersionKey "FileDescription" "${RV_PRODUCT_NAME} installer"
VIAddVersionKey "FileVersion" "${RV_VERSION}"
VIAddVersionKey "ProductVersion" "${RV_VERSION}"

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var PrevDir
Var Failed

; Without administrator rights neither Program Files nor the machine's COM
; registration can be written: say so at once rather than fail half-way.
!macro RequireAdmin
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_OK|MB_ICONSTOP "${RV_PRODUCT_NAME} is registered for all users of this computer and needs administrator rights.$\r$\nRun it again as an administrator (right-click, Run as administrator)." /SD IDOK
    SetErrorLevel ${ERR_ELEVATION_REQUIRED}
    Quit
  ${EndIf}
!macroend

; regsvr32 <args> <dll> with the regsvr32 of the DLL's bitness; adds a line to
; $Failed when it does not succeed. The installer is a 32-bit program: without
; turning redirection off, System32 would be SysWOW64 for it.
!macro RunRegsvr32 BITS ARGS PATH
  ClearErrors
  StrCpy $0 ""
  !if ${BITS} == 64
    ${DisableX64FSRedirection}
    ExecWait '"$WINDIR\System32\regsvr32.exe" ${ARGS} "${PATH}"' $0
    ${EnableX64FSRedirection}
  !else
    ExecWait '"$WINDIR\SysWOW64\regsvr32.exe" ${ARGS} "${PATH}"' $0
  !endif
  ${If} ${Errors}
  ${OrIf} $0 != "0"
    DetailPrint "regsvr32 ${ARGS} ${PATH} (${BITS}-bit) failed: exit code $0"
    StrCpy $Failed "$Failed$\r$\n  ${PATH} (${BITS}-bit regsvr32, exit code $0)"
  ${Else}
    DetailPrint "regsvr32 ${ARGS} ${PATH} (${BITS}-bit): done"
  ${EndIf}
!macroend

; Unregisters whichever of the two DLLs exists under DIR.
!macro UnregisterBoth DIR
  ${If} ${FileExists} "${DIR}\x64\${DLL}"
    !insertmacro RunRegsvr32 64 "/u /s" "${DIR}\x64\${DLL}"
  ${EndIf}
  ${If} ${FileExists} "${DIR}\x86\${DLL}"
    !insertmacro RunRegsvr32 32 "/u /s" "${DIR}\x86\${DLL}"
  ${EndIf}
!macroend

; Removes the CLSID key and the filter-mapper entry of one registry view when
; they still name PATH (the DLL was missing or could not unregister itself), and
; a filter-mapper entry whose CLSID key is gone, so that no ghost entry stays in
; the filter category. A registration of another copy of the filter is left alone.
!macro DropStaleRegistration VIEW PATH
  SetRegView ${VIEW}
  ReadRegStr $1 HKCR "CLSID\${CLSID_FILTER}\InprocServer32" ""
  ${If} $1 == "${PATH}"
    DetailPrint "Removing the leftover ${VIEW}-bit registration of ${PATH}"
    DeleteRegKey HKCR "CLSID\${CATEGORY}\Instance\${CLSID_FILTER}"
    DeleteRegKey HKCR "CLSID\${AUDIO_INPUT}\Instance\${CLSID_FILTER}"
    DeleteRegKey HKCR "CLSID\${CLSID_FILTER}"
  ${ElseIf} $1 == ""
    DeleteRegKey HKCR "CLSID\${CATEGORY}\Instance\${CLSID_FILTER}"
    DeleteRegKey HKCR "CLSID\${AUDIO_INPUT}\Instance\${CLSID_FILTER}"
  ${EndIf}
  SetRegView 64
!macroend

; Adds a line to $Failed unless the CLSID key of one view names PATH and the
; filter mapper lists the filter there: regsvr32's exit code alone does not show
; which view it wrote (given a DLL of the other bitness it hands over to the
; other regsvr32).
!macro CheckRegistered VIEW PATH
  SetRegView ${VIEW}
  ReadRegStr $1 HKCR "CLSID\${CLSID_FILTER}\InprocServer32" ""
  ReadRegStr $2 HKCR "CLSID\${CATEGORY}\Instance\${CLSID_FILTER}" "FriendlyName"
  ${If} $1 != "${PATH}"
  ${OrIf} $2 == ""
    DetailPrint "The ${VIEW}-bit registry view does not list ${PATH} (it names '$1')"
    StrCpy $Failed "$Failed$\r$\n  ${PATH} (not listed in the ${VIEW}-bit registry view)"
  ${EndIf}
  SetRegView 64
!macroend

; Adds a line to $Failed when the registration of one view still names PATH.
!macro CheckUnregistered VIEW PATH
  SetRegView ${VIEW}
  ReadRegStr $1 HKCR "CLSID\${CLSID_FILTER}\InprocServer32" ""
  ${If} $1 == "${PATH}"
    StrCpy $Failed "$Failed$\r$\n  ${PATH} (${VIEW}-bit registry view)"
  ${EndIf}
  SetRegView 64
!macroend

; A DLL or program that is running cannot be replaced: find out before anything
; is removed, so that cancelling leaves the installed version whole.
!macro WaitUntilFree PATH
  ${If} ${FileExists} "${PATH}"
    ${Do}
      ClearErrors
      FileOpen $3 "${PATH}" a
      ${IfNot} ${Errors}
        FileClose $3
        ${Break}
      ${EndIf}
      DetailPrint "${PATH} is in use"
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PATH} is in use.$\r$\nClose the programs that use the ${RV_PRODUCT_NAME}, then choose Retry." /SD IDCANCEL IDRETRY +3
      SetErrorLevel ${ERR_SHARING_VIOLATION}
      Abort "${PATH} is in use."
    ${Loop}
  ${EndIf}
!macroend

!macro WaitUntilAllFree DIR
  !insertmacro WaitUntilFree "${DIR}\x64\${DLL}"
  !insertmacro WaitUntilFree "${DIR}\x64\RVSilenceProbe.exe"
  !insertmacro WaitUntilFree "${DIR}\x64\RVLogCollector.exe"
  !insertmacro WaitUntilFree "${DIR}\x86\${DLL}"
  !insertmacro WaitUntilFree "${DIR}\x86\RVSilenceProbe.exe"
  !insertmacro WaitUntilFree "${DIR}\x86\RVLogCollector.exe"
!macroend

!macro RemoveFiles DIR
  !insertmacro DropStaleRegistration 64 "${DIR}\x64\${DLL}"
  !insertmacro DropStaleRegistration 32 "${DIR}\x86\${DLL}"
  !insertmacro RemoveFilesOf "${DIR}\x64"
  !insertmacro RemoveFilesOf "${DIR}\x86"
  Delete /REBOOTOK "${DIR}\include\RuvoFilterInterface.h"
  RMDir /REBOOTOK "${DIR}\include"
  Delete /REBOOTOK "${DIR}\README.txt"
!macroend

!macro RemoveFilesOf DIR
  Delete /REBOOTOK "${DIR}\${DLL}"
  Delete /REBOOTOK "${DIR}\RVSilenceProbe.exe"
  Delete /REBOOTOK "${DIR}\RVLogCollector.exe"
  RMDir /REBOOTOK "${DIR}"
!macroend

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${RV_PRODUCT_NAME} needs 64-bit Windows." /SD IDOK
    SetErrorLevel ${ERR_PLATFORM_UNSUPPORTED}
    Quit
  ${EndIf}
  !insertmacro RequireAdmin
  SetRegView 64
  ReadRegStr $PrevDir HKLM "${UNINST_KEY}" "InstallLocation"
  ; Over an earlier install: stay in its folder unless /D= names another.
  ${If} $PrevDir != ""
  ${AndIf} $INSTDIR == "$PROGRAMFILES64\${RV_PRODUCT_NAME}"
    StrCpy $INSTDIR $PrevDir
  ${EndIf}
  Call LeaveOutCaptureIfAsked
FunctionEnd

Section "-Install"
  SetRegView 64
  StrCpy $Failed ""

  ${If} $PrevDir != ""
    !insertmacro WaitUntilAllFree "$PrevDir"
  ${EndIf}
  !insertmacro WaitUntilAllFree "$INSTDIR"

  ; An earlier install goes first, through its own uninstaller (it knows its own
  ; files); _?= makes it run in place and return only when done. Without a
  ; working uninstaller its DLLs are unregistered and its files removed here.
  ${If} $PrevDir != ""
    DetailPrint "Removing the installation in $PrevDir"
    StrCpy $0 "no uninstaller"
    ${If} ${FileExists} "$PrevDir\Uninstall.exe"
      ClearErrors
      ExecWait '"$PrevDir\Uninstall.exe" /S _?=$PrevDir' $0
      ${If} ${Errors}
        StrCpy $0 "not started"
      ${EndIf}
    ${EndIf}
    ${If} $0 != "0"
      DetailPrint "Its uninstaller: $0; unregistering its DLLs here."
      !insertmacro UnregisterBoth "$PrevDir"
      !insertmacro RemoveFiles "$PrevDir"
      DeleteRegKey HKLM "${UNINST_KEY}"
    ${EndIf}
    Delete "$PrevDir\Uninstall.exe"
    RMDir "$PrevDir"
  ${EndIf}
  ; Whatever is still in the target folder (a copy without uninstaller entry)
  ; is unregistered before it is replaced.
  !insertmacro UnregisterBoth "$INSTDIR"
  StrCpy $Failed ""

  SetOutPath "$INSTDIR\x64"
  File "${STAGE}\x64\${DLL}"
  File "${STAGE}\x64\RVSilenceProbe.exe"
  File "${STAGE}\x64\RVLogCollector.exe"
  SetOutPath "$INSTDIR\x86"
  File "${STAGE}\x86\${DLL}"
  File "${STAGE}\x86\RVSilenceProbe.exe"
  File "${STAGE}\x86\RVLogCollector.exe"
  SetOutPath "$INSTDIR\include"
  File "${STAGE}\include\RuvoFilterInterface.h"
  SetOutPath "$INSTDIR"
  File "${STAGE}\README.txt"

  ; The uninstaller entry comes before registering, so that whatever the
  ; registration leaves can always be taken away again.
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${RV_PRODUCT_NAME}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${RV_VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${RV_COMPANY_NAME}"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0

  !insertmacro RunRegsvr32 64 "/s" "$INSTDIR\x64\${DLL}"
  !insertmacro RunRegsvr32 32 "/s" "$INSTDIR\x86\${DLL}"
  ${If} $Failed == ""
    !insertmacro CheckRegistered 64 "$INSTDIR\x64\${DLL}"
    !insertmacro CheckRegistered 32 "$INSTDIR\x86\${DLL}"
  ${EndIf}
  ${If} $Failed != ""
    MessageBox MB_OK|MB_ICONSTOP "The filter could not be registered:$Failed$\r$\n$\r$\nDirectShow programs of that bitness will not find it. The files stay installed; run the installer again as an administrator, or remove it under Apps (Add/Remove Programs)." /SD IDOK
    SetErrorLevel ${ERR_REGISTRATION}
    Abort "Registering the filter failed."
  ${EndIf}
SectionEnd

; After the filter is registered: regsvr32 /n runs DllInstall alone.
Section "List as an audio input (for recording programs)" SecCapture
  SetRegView 64
  StrCpy $Failed ""
  !insertmacro RunRegsvr32 64 "/s /n /i:capture" "$INSTDIR\x64\${DLL}"
  !insertmacro RunRegsvr32 32 "/s /n /i:capture" "$INSTDIR\x86\${DLL}"
  ${If} $Failed != ""
    MessageBox MB_OK|MB_ICONSTOP "The filter could not be listed as an audio input:$Failed" /SD IDOK
    SetErrorLevel ${ERR_REGISTRATION}
    Abort "Listing the filter as an audio input failed."
  ${EndIf}
SectionEnd

Function LeaveOutCaptureIfAsked
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOCAPTURE" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecCapture} 0
  ${EndIf}
FunctionEnd

Function un.onInit
  !insertmacro RequireAdmin
FunctionEnd

Section "Uninstall"
  SetRegView 64
  ; Unregister while the DLLs are still there: it takes their CLSID keys and
  ; filter-mapper entries out of both registry views. What a broken or missing
  ; DLL leaves behind is removed directly; only what stays after that counts as
  ; a failure.
  !insertmacro UnregisterBoth "$INSTDIR"
  StrCpy $Failed ""
  !insertmacro RemoveFiles "$INSTDIR"
  !insertmacro CheckUnregistered 64 "$INSTDIR\x64\${DLL}"
  !insertmacro CheckUnregistered 32 "$INSTDIR\x86\${DLL}"
  DeleteRegKey HKLM "${UNINST_KEY}"
  ; Run in place (_?=, as an upgrade does) it cannot delete itself; run from
  ; its temporary copy it takes its folder with it.
  ${If} $EXEDIR != $INSTDIR
    Delete "$INSTDIR\Uninstall.exe"
    RMDir /REBOOTOK "$INSTDIR"
  ${EndIf}
  ${If} $Failed != ""
    MessageBox MB_OK|MB_ICONSTOP "The filter could not be unregistered:$Failed$\r$\nRun the uninstaller again as an administrator." /SD IDOK
    SetErrorLevel ${ERR_REGISTRATION}
  ${ElseIf} ${RebootFlag}
    MessageBox MB_OK|MB_ICONINFORMATION "Some files are in use; they are removed when Windows restarts." /SD IDOK
    SetErrorLevel ${ERR_REBOOT_REQUIRED}
  ${EndIf}
SectionEnd
