{ SPDX-License-Identifier: MIT }
{ FieldLink.pas: the functions of fieldlink.dll for Delphi and
  Free Pascal. Add the unit to the project's uses clause.

  fieldlink.dll is a 32-bit DLL: build the host for Win32 (a Win64 program
  cannot load it). Every function is stdcall; a wrong declaration corrupts
  the stack instead of failing, so keep these as they are. On Windows the
  functions are bound by their ordinals, which the DLL keeps fixed; define
  the symbol FIELDLINK_BY_NAME for the compiler (-dFIELDLINK_BY_NAME, or the
  project's conditional defines) to bind them by name instead.

  Types, as the C header has them: the handle is a pointer (nil is no
  device); a register word (unsigned short) is Word and a pointer to words
  PWord (for an array, pass @Words[0]); the parity is an AnsiChar ('N', 'E'
  or 'O'; in Delphi 2009 and later Char is two bytes wide, so it must be
  AnsiChar), the address or serial device name a PAnsiChar; int is Integer,
  unsigned int Cardinal; the calibration arrays are PSingle and PDouble; the
  text buffer of GetLastDeviceError a PAnsiChar to FL_ERROR_TEXT_SIZE
  AnsiChars. }
unit FieldLink;

interface

type
  TDeviceHandle = Pointer;

const
  { The codes of GetLastDeviceError (FIELDLINK_ERROR_... of fieldlink.h);
    an exception reply is FL_ERROR_EXCEPTION plus its exception code. }
  FL_ERROR_NONE = 0;
  FL_ERROR_INVALID_ARGUMENT = 1;
  FL_ERROR_TIMEOUT = 2;
  FL_ERROR_CONNECTION_REFUSED = 3;
  FL_ERROR_UNREACHABLE = 4;
  FL_ERROR_NO_SUCH_DEVICE = 5;
  FL_ERROR_PERMISSION_DENIED = 6;
  FL_ERROR_LINK_BROKEN = 7;
  FL_ERROR_BAD_REPLY = 8;
  FL_ERROR_SEND_FAILED = 9;
  FL_ERROR_FIT_FAILED = 10;
  FL_ERROR_SYSTEM = 11;
  FL_ERROR_EXCEPTION = 256;
  FL_ERROR_TEXT_SIZE = 128;

function CalcValue(raw: Word; c0, c1, c2, c3, c4: Double): Double;
  stdcall; external 'fieldlink.dll' {$IFDEF FIELDLINK_BY_NAME}name 'CalcValue'{$ELSE}index 1{$ENDIF};
function ConnectDevice(handle: TDeviceHandle): Integer;
  stdcall; external 'fieldlink.dll' {$IFDEF FIELDLINK_BY_NAME}name 'ConnectDevice'{$ELSE}index 2{$ENDIF};
function CreatePlcDevice(address: PAnsiChar; port: Integer): TDeviceHandle;
  stdcall; external 'fieldlink.dll' {$IFDEF FIELDLINK_BY_NAME}name 'CreatePlcDevice'{$ELSE}index 3{$ENDIF};
function CreateWrDevice(device: PAnsiChar; baud: Integer; parity: AnsiChar;
  dataBits, stopBits: Integer): TDeviceHandle;
  stdcall; external 'fieldlink.dll' {$IFDEF FIELDLINK_BY_NAME}name 'CreateWrDevice'{$ELSE}index 4{$ENDIF};
function DestroyDevice(handle: TDeviceHandle): Integer;
  stdcall; external 'fieldlink.dll' {$IFDEF FIELDLINK_BY_NAME}name 'DestroyDevice'{$ELSE}index 5{$ENDIF};
function Disconnect(handle: TDeviceHandle): Integer;
  stdcall; external 'fieldlink.dll' {$IFDEF FIELDLINK_BY_NAME}name 'Disconnect'{$ELSE}index 6{$ENDIF};
function Linearize(x, y: PSingle; c: PDouble; m, n: Integer): Integer;
  stdcall; external 'fieldlink.dll' {$IFDEF FIELDLINK_BY_NAME}name 'Linearize'{$ELSE}index 7{$ENDIF};
function ReadDatas(handle: TDeviceHandle; words: PWord; count: Word): Integer;
  stdcall; external 'fieldlink.dll' {$IFDEF FIELDLINK_BY_NAME}name 'ReadDatas'{$ELSE}index 8{$ENDIF};
function ReadState(handle: TDeviceHandle; value, state: PWord): Integer;
  stdcall; external 'fieldlink.dll' {$IFDEF FIELDLINK_BY_NAME}name 'ReadState'{$ELSE}index 9{$ENDIF};
function ReadVcc(handle: TDeviceHandle; vcc: PWord): Integer;
  stdcall; external 'fieldlink.dll' {$IFDEF FIELDLINK_BY_NAME}name 'ReadVcc'{$ELSE}index 10{$ENDIF};
function ReadWeight(handle: TDeviceHandle; weight: PWord): Integer;
  stdcall; external 'fieldlink.dll' {$IFDEF FIELDLINK_BY_NAME}name 'ReadWeight'{$ELSE}index 11{$ENDIF};
function ResponseState(handle: TDeviceHandle; state: Word): Integer;
  stdcall; external 'fieldlink.dll' {$IFDEF FIELDLINK_BY_NAME}name 'ResponseState'{$ELSE}index 12{$ENDIF};
function SendCommands(handle: TDeviceHandle; command, parameter: Word;
  seconds, microseconds: Cardinal): Integer;
  stdcall; external 'fieldlink.dll' {$IFDEF FIELDLINK_BY_NAME}name 'SendCommands'{$ELSE}index 13{$ENDIF};
function UploadData(handle: TDeviceHandle; block: PWord; count: Word): Integer;
  stdcall; external 'fieldlink.dll' {$IFDEF FIELDLINK_BY_NAME}name 'UploadData'{$ELSE}index 14{$ENDIF};
function WriteParams(handle: TDeviceHandle; p1, p2, p3, p4, p5: Word): Integer;
  stdcall; external 'fieldlink.dll' {$IFDEF FIELDLINK_BY_NAME}name 'WriteParams'{$ELSE}index 15{$ENDIF};
function GetLastDeviceError(text: PAnsiChar; size: Integer): Integer;
  stdcall; external 'fieldlink.dll' {$IFDEF FIELDLINK_BY_NAME}name 'GetLastDeviceError'{$ELSE}index 16{$ENDIF};

implementation

end.
