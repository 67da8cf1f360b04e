Attribute VB_Name = "FieldLink"
' SPDX-License-Identifier: MIT
' FieldLink.bas: the functions of fieldlink.dll for VB6 and VBA.
' Import this module into the project.
'
' fieldlink.dll is a 32-bit DLL. It loads into VB6 programs and into 32-bit
' Office only; 64-bit Office cannot load it, whatever the declarations say.
' Its functions use stdcall, the convention that Declare calls with, and a
' wrong declaration corrupts the stack instead of failing: keep these as
' they are.
'
' Types, as the C header has them:
'   DeviceHandle                 Long (a 32-bit pointer; 0 is no device)
'   unsigned short (a word)      ByVal Integer: VB has no unsigned 16-bit
'                                type, so words above 32767 read negative;
'                                (w And &HFFFF&) gives the unsigned value
'   unsigned short* (words)      ByRef Integer: pass a variable, or the first
'                                element of an array: ReadDatas(h, words(0), 10)
'   char parity                  ByVal Byte: Asc("N"), Asc("E") or Asc("O")
'   const char* text             ByVal String (passed as zero-terminated ANSI)
'   char* text (out), int size   ByVal String filled beforehand with size
'                                characters, ByVal Long (LastDeviceError)
'   int, unsigned int            ByVal Long
'   float*, double* arrays       ByRef Single, ByRef Double: the first element
'   double                       ByVal Double
'
' Put fieldlink.dll beside the program (or the Office document's host
' program) or in a folder on PATH.
'
' The functions are bound by name. Set FIELDLINK_BY_ORDINAL to 1 to bind
' them by their ordinals instead, which the DLL keeps fixed.
Option Explicit

#Const FIELDLINK_BY_ORDINAL = 0

#If FIELDLINK_BY_ORDINAL Then

Public Declare Function CalcValue Lib "fieldlink.dll" Alias "#1" (ByVal raw As Integer, _
    ByVal c0 As Double, ByVal c1 As Double, ByVal c2 As Double, ByVal c3 As Double, _
    ByVal c4 As Double) As Double
Public Declare Function ConnectDevice Lib "fieldlink.dll" Alias "#2" (ByVal handle As Long) As Long
Public Declare Function CreatePlcDevice Lib "fieldlink.dll" Alias "#3" (ByVal address As String, _
    ByVal port As Long) As Long
Public Declare Function CreateWrDevice Lib "fieldlink.dll" Alias "#4" (ByVal device As String, _
    ByVal baud As Long, ByVal parity As Byte, ByVal dataBits As Long, _
    ByVal stopBits As Long) As Long
Public Declare Function DestroyDevice Lib "fieldlink.dll" Alias "#5" (ByVal handle As Long) As Long
Public Declare Function Disconnect Lib "fieldlink.dll" Alias "#6" (ByVal handle As Long) As Long
Public Declare Function Linearize Lib "fieldlink.dll" Alias "#7" (ByRef x As Single, _
    ByRef y As Single, ByRef c As Double, ByVal m As Long, ByVal n As Long) As Long
Public Declare Function ReadDatas Lib "fieldlink.dll" Alias "#8" (ByVal handle As Long, _
    ByRef words As Integer, ByVal count As Integer) As Long
Public Declare Function ReadState Lib "fieldlink.dll" Alias "#9" (ByVal handle As Long, _
    ByRef value As Integer, ByRef state As Integer) As Long
Public Declare Function ReadVcc Lib "fieldlink.dll" Alias "#10" (ByVal handle As Long, _
    ByRef vcc As Integer) As Long
Public Declare Function ReadWeight Lib "fieldlink.dll" Alias "#11" (ByVal handle As Long, _
    ByRef weight As Integer) As Long
Public Declare Function ResponseState Lib "fieldlink.dll" Alias "#12" (ByVal handle As Long, _
    ByVal state As Integer) As Long
Public Declare Function SendCommands Lib "fieldlink.dll" Alias "#13" (ByVal handle As Long, _
    ByVal command As Integer, ByVal parameter As Integer, ByVal seconds As Long, _
    ByVal microseconds As Long) As Long
Public Declare Function UploadData Lib "fieldlink.dll" Alias "#14" (ByVal handle As Long, _
    ByRef block As Integer, ByVal count As Integer) As Long
Public Declare Function WriteParams Lib "fieldlink.dll" Alias "#15" (ByVal handle As Long, _
    ByVal p1 As Integer, ByVal p2 As Integer, ByVal p3 As Integer, ByVal p4 As Integer, _
    ByVal p5 As Integer) As Long
Public Declare Function GetLastDeviceError Lib "fieldlink.dll" Alias "#16" ( _
    ByVal text As String, ByVal size As Long) As Long

#Else

Public Declare Function CalcValue Lib "fieldlink.dll" Alias "CalcValue" (ByVal raw As Integer, _
    ByVal c0 As Double, ByVal c1 As Double, ByVal c2 As Double, ByVal c3 As Double, _
    ByVal c4 As Double) As Double
Public Declare Function ConnectDevice Lib "fieldlink.dll" Alias "ConnectDevice" ( _
    ByVal handle As Long) As Long
Public Declare Function CreatePlcDevice Lib "fieldlink.dll" Alias "CreatePlcDevice" ( _
    ByVal address As String, ByVal port As Long) As Long
Public Declare Function CreateWrDevice Lib "fieldlink.dll" Alias "CreateWrDevice" ( _
    ByVal device As String, ByVal baud As Long, ByVal parity As Byte, ByVal dataBits As Long, _
    ByVal stopBits As Long) As Long
Public Declare Function DestroyDevice Lib "fieldlink.dll" Alias "DestroyDevice" ( _
    ByVal handle As Long) As Long
Public Declare Function Disconnect Lib "fieldlink.dll" Alias "Disconnect" ( _
    ByVal handle As Long) As Long
Public Declare Function Linearize Lib "fieldlink.dll" Alias "Linearize" (ByRef x As Single, _
    ByRef y As Single, ByRef c As Double, ByVal m As Long, ByVal n As Long) As Long
Public Declare Function ReadDatas Lib "fieldlink.dll" Alias "ReadDatas" (ByVal handle As Long, _
    ByRef words As Integer, ByVal count As Integer) As Long
Public Declare Function ReadState Lib "fieldlink.dll" Alias "ReadState" (ByVal handle As Long, _
    ByRef value As Integer, ByRef state As Integer) As Long
Public Declare Function ReadVcc Lib "fieldlink.dll" Alias "ReadVcc" (ByVal handle As Long, _
    ByRef vcc As Integer) As Long
Public Declare Function ReadWeight Lib "fieldlink.dll" Alias "ReadWeight" (ByVal handle As Long, _
    ByRef weight As Integer) As Long
Public Declare Function ResponseState Lib "fieldlink.dll" Alias "ResponseState" ( _
    ByVal handle As Long, ByVal state As Integer) As Long
Public Declare Function SendCommands Lib "fieldlink.dll" Alias "SendCommands" ( _
    ByVal handle As Long, ByVal command As Integer, ByVal parameter As Integer, _
    ByVal seconds As Long, ByVal microseconds As Long) As Long
Public Declare Function UploadData Lib "fieldlink.dll" Alias "UploadData" ( _
    ByVal handle As Long, ByRef block As Integer, ByVal count As Integer) As Long
Public Declare Function WriteParams Lib "fieldlink.dll" Alias "WriteParams" ( _
    ByVal handle As Long, ByVal p1 As Integer, ByVal p2 As Integer, ByVal p3 As Integer, _
    ByVal p4 As Integer, ByVal p5 As Integer) As Long
Public Declare Function GetLastDeviceError Lib "fieldlink.dll" Alias "GetLastDeviceError" ( _
    ByVal text As String, ByVal size As Long) As Long

#End If

' The codes of GetLastDeviceError (FIELDLINK_ERROR_... of fieldlink.h); an
' exception reply is FL_ERROR_EXCEPTION plus its exception code.
Public Const FL_ERROR_NONE As Long = 0
Public Const FL_ERROR_INVALID_ARGUMENT As Long = 1
Public Const FL_ERROR_TIMEOUT As Long = 2
Public Const FL_ERROR_CONNECTION_REFUSED As Long = 3
Public Const FL_ERROR_UNREACHABLE As Long = 4
Public Const FL_ERROR_NO_SUCH_DEVICE As Long = 5
Public Const FL_ERROR_PERMISSION_DENIED As Long = 6
Public Const FL_ERROR_LINK_BROKEN As Long = 7
Public Const FL_ERROR_BAD_REPLY As Long = 8
Public Const FL_ERROR_SEND_FAILED As Long = 9
Public Const FL_ERROR_FIT_FAILED As Long = 10
Public Const FL_ERROR_SYSTEM As Long = 11
Public Const FL_ERROR_EXCEPTION As Long = 256
Public Const FL_ERROR_TEXT_SIZE As Long = 128

' Why the last call that failed on this thread failed: its text ("no reply
' within 0.5 s"), and its code in code.
Public Function LastDeviceError(ByRef code As Long) As String
    Dim text As String
    text = String$(FL_ERROR_TEXT_SIZE, vbNullChar)
    code = GetLastDeviceError(text, FL_ERROR_TEXT_SIZE)
    LastDeviceError = Left$(text, InStr(text, vbNullChar) - 1)
End Function

' A word as the unsigned value that the device means (0 to 65535).
Public Function WordValue(ByVal w As Integer) As Long
    WordValue = w And &HFFFF&
End Function

' The word to pass for an unsigned value of 0 to 65535.
Public Function ToWord(ByVal v As Long) As Integer
    If v > 32767 Then ToWord = CInt(v - 65536) Else ToWord = CInt(v)
End Function
