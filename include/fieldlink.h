/* SPDX-License-Identifier: MIT */
/* fieldlink: drives field devices over Modbus and calibrates their readings.
 *
 * Conventions, once for every function below:
 *
 *  - Every function uses the FIELDLINK_CALL convention: __stdcall on 32-bit
 *    Windows (the called function removes its arguments), the platform's C
 *    convention elsewhere. On Windows the functions are exported from
 *    fieldlink.dll under their plain names at fixed ordinals (fieldlink.def).
 *  - 16-bit and character arguments travel in full 32-bit slots; only their
 *    low 16 or 8 bits are read.
 *  - Results are plain values. A device operation returns -1 for a null
 *    handle or a null output pointer, and otherwise the Modbus exchange's
 *    result: the number of registers read or written (1 for a single-register
 *    write), or -1 on failure. Nothing is thrown.
 *  - Why the calling thread's last failed call failed (-1, or null from a
 *    creating function) is kept for that thread, as errno and GetLastError
 *    keep it: GetLastDeviceError gives its code and text. A call that
 *    succeeds leaves it as it was.
 *  - A DeviceHandle is owned by the caller from its creation to
 *    DestroyDevice. A handle must not be used by two threads at once;
 *    different handles are independent.
 *  - Every device operation is synchronous and runs on the caller's thread.
 *    All handles talk to unit 1 with a response time-out of 0.5 s.
 *  - Arrays are owned by the caller, passed with their counts, and never kept.
 */
#ifndef FIELDLINK_H
#define FIELDLINK_H

/* FIELDLINK_VERSION ("MAJOR.MINOR.PATCH") and FIELDLINK_VERSION_MAJOR,
 * _MINOR and _PATCH: the version of this header and of its library. */
#include "fieldlink_version.h"

#if defined(_WIN32) && !defined(_WIN64)
#define FIELDLINK_CALL __stdcall
#else
#define FIELDLINK_CALL
#endif

#if !defined(_WIN32) && defined(__GNUC__)
#define FIELDLINK_API __attribute__((visibility("default")))
#else
#define FIELDLINK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One Modbus client context with its link and settings; null means none. */
typedef struct FieldlinkDevice* DeviceHandle;

/* Handles and links. */

/* A PLC device over Modbus TCP. The address is a numeric IPv4 address of at
 * most 15 characters (no host name look-up; null stands for "0"); the port's
 * low 16 bits are used. Returns null when the handle cannot be made. */
FIELDLINK_API DeviceHandle FIELDLINK_CALL CreatePlcDevice(const char* address, int port);

/* A Wr device over Modbus RTU on a serial port: device name, any non-zero
 * baud rate (handed to the port as it is), parity 'N', 'E' or 'O', data bits
 * 5 to 8 (anything else means 8), stop bits 1 (anything else means 2).
 * On Windows a plain "COMn" names port n for any n ("COM12" opens as
 * "\\.\COM12"); a name that carries a prefix is opened as it is.
 * Returns null when the handle cannot be made. */
FIELDLINK_API DeviceHandle FIELDLINK_CALL CreateWrDevice(const char* device, int baud, char parity,
                                                         int data_bits, int stop_bits);

/* Opens the handle's link (closing an open one first): 0, or -1. */
FIELDLINK_API int FIELDLINK_CALL ConnectDevice(DeviceHandle handle);

/* Closes the handle's link, if open. Always 1. */
FIELDLINK_API int FIELDLINK_CALL Disconnect(DeviceHandle handle);

/* Frees the handle, closing its link if still open. Always 1. */
FIELDLINK_API int FIELDLINK_CALL DestroyDevice(DeviceHandle handle);

/* Register reads (function code 3). */

/* Supply voltage (register 0): 1, or -1. */
FIELDLINK_API int FIELDLINK_CALL ReadVcc(DeviceHandle handle, unsigned short* vcc);

/* Weight (register 1), waiting up to 10 s for the reply: 1, or -1. */
FIELDLINK_API int FIELDLINK_CALL ReadWeight(DeviceHandle handle, unsigned short* weight);

/* count registers from register 0 into words (at most 125): count, or -1. */
FIELDLINK_API int FIELDLINK_CALL ReadDatas(DeviceHandle handle, unsigned short* words,
                                           unsigned short count);

/* Registers 0 to 2: the state code of register 0, in the host's numbering,
 * goes to *state (written first), register 2 to *value: 3, or -1. */
FIELDLINK_API int FIELDLINK_CALL ReadState(DeviceHandle handle, unsigned short* value,
                                           unsigned short* state);

/* Register writes (function code 16). */

/* The response state word to register 2: 1, or -1. */
FIELDLINK_API int FIELDLINK_CALL ResponseState(DeviceHandle handle, unsigned short state);

/* The upload block of count >= 3 words: word 0 (upload code) is translated
 * into the device's numbering and written to register 1; words 1 and 2 are
 * exchanged and written to registers 3 and 4. The block is changed in place.
 * 2, or -1 when either write failed. */
FIELDLINK_API int FIELDLINK_CALL UploadData(DeviceHandle handle, unsigned short* block,
                                            unsigned short count);

/* Five parameters to registers 5 to 9: 5, or -1. */
FIELDLINK_API int FIELDLINK_CALL WriteParams(DeviceHandle handle, unsigned short p1,
                                             unsigned short p2, unsigned short p3,
                                             unsigned short p4, unsigned short p5);

/* Command channel (function code 6 to register 0). */

/* Sends the command word (low byte of command, low byte of parameter) and
 * awaits the reply for seconds + microseconds. Command 3 runs as two words:
 * command 5 with the last non-zero parameter (the grain type) under 0.5 s,
 * then command 2 with this parameter; when the first fails, one line in the
 * GBK code page ("issuing the grain type failed") goes to standard output
 * and no second word is sent. 1, or -1. */
FIELDLINK_API int FIELDLINK_CALL SendCommands(DeviceHandle handle, unsigned short command,
                                              unsigned short parameter, unsigned int seconds,
                                              unsigned int microseconds);

/* Calibration. */

/* Least-squares polynomial of degree m (0 counts as 1) through n points, in
 * single precision; c receives max(m, 1) + 1 coefficients, constant first.
 * 1, or -1 when the fit cannot be computed. */
FIELDLINK_API int FIELDLINK_CALL Linearize(const float* x, const float* y, double* c, int m, int n);

/* c0 + c1*raw + c2*raw^2 + c3*raw^3 + c4*raw^4 in double precision. */
FIELDLINK_API double FIELDLINK_CALL CalcValue(unsigned short raw, double c0, double c1, double c2,
                                              double c3, double c4);

/* Failure causes. */

/* The codes GetLastDeviceError returns. */
#define FIELDLINK_ERROR_NONE 0               /* no call has failed on this thread */
#define FIELDLINK_ERROR_INVALID_ARGUMENT 1   /* refused before anything was sent */
#define FIELDLINK_ERROR_TIMEOUT 2            /* no reply within the time-out */
#define FIELDLINK_ERROR_CONNECTION_REFUSED 3 /* the device refused the connection */
#define FIELDLINK_ERROR_UNREACHABLE 4        /* no answer to the connection */
#define FIELDLINK_ERROR_NO_SUCH_DEVICE 5     /* no such serial device */
#define FIELDLINK_ERROR_PERMISSION_DENIED 6  /* the serial device may not be opened */
#define FIELDLINK_ERROR_LINK_BROKEN 7        /* the link broke (and, maybe, stayed broken) */
#define FIELDLINK_ERROR_BAD_REPLY 8          /* a reply that cannot be taken as the answer */
#define FIELDLINK_ERROR_SEND_FAILED 9        /* the request could not be sent */
#define FIELDLINK_ERROR_FIT_FAILED 10        /* Linearize: the fit cannot be computed */
#define FIELDLINK_ERROR_SYSTEM 11            /* any other failure of the system */
/* An exception reply: FIELDLINK_ERROR_EXCEPTION plus its exception code
 * (257 to 511; 258 is exception 2, illegal data address). */
#define FIELDLINK_ERROR_EXCEPTION 256
/* A text buffer of this size always holds the whole text. */
#define FIELDLINK_ERROR_TEXT_SIZE 128

/* The cause of the calling thread's last failed call: its code (above),
 * and, when text is not null and size > 0, its short text in text, cut to
 * size - 1 characters and terminated ("no reply within 0.5 s",
 * "exception 2 (illegal data address)", "connection refused", ...).
 * FIELDLINK_ERROR_NONE and "no failure" before any call failed on the
 * thread. Every call that fails sets it, for its own thread only; calls
 * that succeed, and this one, leave it as it was. */
FIELDLINK_API int FIELDLINK_CALL GetLastDeviceError(char* text, int size);

#ifdef __cplusplus
}
#endif

#endif /* FIELDLINK_H */
