/* Loads fieldlink.dll as a Windows host does and calls every export through
 * stdcall function pointers found by name and by ordinal, against a test
 * device on 127.0.0.1:PORT (argv[1]) whose registers 0, 1, 2 hold 1, 1234,
 * 250; with a serial port name (argv[2]), also over Modbus RTU against a
 * device with the same registers.
 *
 * 16-bit and character arguments are passed as full 32-bit values with junk
 * in the high bits: only the low bits may count. The stack pointer is read
 * before and after each call, since a caller that restores its stack from
 * the frame pointer would hide a callee that does not pop its arguments. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

typedef void* Handle;
typedef double(__stdcall* CalcValue_t)(unsigned, double, double, double, double, double);
typedef int(__stdcall* ConnectDevice_t)(Handle);
typedef Handle(__stdcall* CreatePlcDevice_t)(const char*, int);
typedef Handle(__stdcall* CreateWrDevice_t)(const char*, int, unsigned, int, int);
typedef int(__stdcall* DestroyDevice_t)(Handle);
typedef int(__stdcall* Disconnect_t)(Handle);
typedef int(__stdcall* Linearize_t)(const float*, const float*, double*, int, int);
typedef int(__stdcall* ReadDatas_t)(Handle, unsigned short*, unsigned);
typedef int(__stdcall* ReadState_t)(Handle, unsigned short*, unsigned short*);
typedef int(__stdcall* ReadVcc_t)(Handle, unsigned short*);
typedef int(__stdcall* ReadWeight_t)(Handle, unsigned short*);
typedef int(__stdcall* ResponseState_t)(Handle, unsigned);
typedef int(__stdcall* SendCommands_t)(Handle, unsigned, unsigned, unsigned, unsigned);
typedef int(__stdcall* UploadData_t)(Handle, unsigned short*, unsigned);
typedef int(__stdcall* WriteParams_t)(Handle, unsigned, unsigned, unsigned, unsigned, unsigned);
typedef int(__stdcall* GetLastDeviceError_t)(char*, int);

#define EXPORTS 16
static const char* const kNames[EXPORTS] = {
    "CalcValue",     "ConnectDevice", "CreatePlcDevice", "CreateWrDevice",
    "DestroyDevice", "Disconnect",    "Linearize",       "ReadDatas",
    "ReadState",     "ReadVcc",       "ReadWeight",      "ResponseState",
    "SendCommands",  "UploadData",    "WriteParams",     "GetLastDeviceError"};

static int failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "abi_check:%d: failed: %s\n", __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

static unsigned stack_pointer_before, stack_pointer_after;
#define READ_SP(var) __asm__ volatile("movl %%esp, %0" : "=r"(var))

/* Evaluates `call` (an assignment of the result) with the stack pointer read
 * on both sides of it. */
#define CALL(call)                                                                 \
  do {                                                                             \
    READ_SP(stack_pointer_before);                                                 \
    call;                                                                          \
    READ_SP(stack_pointer_after);                                                  \
    if (stack_pointer_before != stack_pointer_after) {                             \
      fprintf(stderr, "abi_check:%d: stack pointer moved by %d in %s\n", __LINE__, \
              (int)(stack_pointer_after - stack_pointer_before), #call);           \
      ++failures;                                                                  \
    }                                                                              \
  } while (0)

/* A cdecl function called through a stdcall pointer leaves its arguments on
 * the stack: the check above must see that, or it proves nothing. */
static int __cdecl not_stdcall(Handle h, unsigned short* p) {
  (void)h;
  (void)p;
  return 0;
}

static int stack_check_works(void) {
  ReadVcc_t wrong = (ReadVcc_t)(void*)not_stdcall;
  unsigned before, after;
  int r;
  READ_SP(before);
  r = wrong(0, 0);
  READ_SP(after);
  __asm__ volatile("movl %0, %%esp" : : "r"(before));
  (void)r;
  return before != after;
}

int main(int argc, char** argv) {
  HMODULE dll;
  FARPROC f[EXPORTS];
  char text[128];
  int i, port, r;
  Handle h;
  unsigned short w = 0, value = 0, state = 0, words[10];
  unsigned short block[3] = {1, 100, 200};
  double c[3], v;
  const float x[] = {1.0f, 2.0f, 4.0f}, y[] = {2.0f, 3.0f, 7.0f};

  if (argc < 2) {
    fprintf(stderr, "usage: abi_check PORT [COMn]\n");
    return 2;
  }
  port = atoi(argv[1]);

  CHECK(stack_check_works());

  dll = LoadLibraryA("fieldlink.dll");
  if (!dll) {
    fprintf(stderr, "abi_check: cannot load fieldlink.dll (%lu)\n", GetLastError());
    return 1;
  }
  for (i = 0; i < EXPORTS; ++i) {
    f[i] = GetProcAddress(dll, kNames[i]);
    CHECK(f[i] != NULL);
    CHECK(GetProcAddress(dll, MAKEINTRESOURCEA(i + 1)) == f[i]);
  }
  if (failures) return 1;

  /* Every export through a pointer of its stdcall type. */
  CalcValue_t calc = (CalcValue_t)(void*)f[0];
  Linearize_t lin = (Linearize_t)(void*)f[6];
  CreatePlcDevice_t create = (CreatePlcDevice_t)(void*)f[2];
  CreateWrDevice_t create_wr = (CreateWrDevice_t)(void*)f[3];
  ConnectDevice_t connect = (ConnectDevice_t)(void*)f[1];
  Disconnect_t disconnect = (Disconnect_t)(void*)f[5];
  DestroyDevice_t destroy = (DestroyDevice_t)(void*)f[4];
  ReadVcc_t read_vcc = (ReadVcc_t)(void*)f[9];
  ReadWeight_t read_weight = (ReadWeight_t)(void*)f[10];
  ReadState_t read_state = (ReadState_t)(void*)f[8];
  ReadDatas_t read_datas = (ReadDatas_t)(void*)f[7];
  ResponseState_t response_state = (ResponseState_t)(void*)f[11];
  SendCommands_t send_commands = (SendCommands_t)(void*)f[12];
  UploadData_t upload = (UploadData_t)(void*)f[13];
  WriteParams_t write_params = (WriteParams_t)(void*)f[14];
  GetLastDeviceError_t last_error = (GetLastDeviceError_t)(void*)f[15];

  {
    /* 10 with junk above bit 15: only 10 counts. */
    CALL(v = calc(0xBEEF000Au, 3.0, 2.0, 0.0, 0.0, 0.0));
    CHECK(v == 23.0);
    CALL(r = lin(x, y, c, 2, 3));
    CHECK(r == 1);
    CHECK(c[0] == 1.666663408279419 && c[1] == 3.337860107421875e-06 &&
          c[2] == 0.33333271741867065);
  }

  {
    /* Parity 'N' with junk above the low byte; then lower case 'n' is refused. */
    CALL(h = create_wr("COM9", 9600, 0x12345600u | 'N', 8, 1));
    CHECK(h != NULL);
    CALL(r = destroy(h));
    CHECK(r == 1);
    CALL(h = create_wr("COM9", 9600, 0x00004E00u | 'n', 8, 1));
    CHECK(h == NULL);

    CALL(h = create("127.0.0.1", port));
    CHECK(h != NULL);
    if (!h) return 1;
    CALL(r = connect(h));
    CHECK(r == 0);
    CALL(r = read_vcc(h, &w));
    CHECK(r == 1 && w == 1);
    CALL(r = read_weight(h, &w));
    CHECK(r == 1 && w == 1234);
    CALL(r = read_state(h, &value, &state));
    CHECK(r == 3 && state == 2 && value == 250);
    CALL(r = read_datas(h, words, 0xFFFF0003u));
    CHECK(r == 3 && words[0] == 1 && words[1] == 1234 && words[2] == 250);
    CALL(r = read_datas(h, words, 0x0001007Eu)); /* 126: refused */
    CHECK(r == -1);
    CALL(r = last_error(text, sizeof text));
    CHECK(r == 1 && strcmp(text, "invalid argument (more than 125 registers)") == 0);

    CALL(r = response_state(h, 0xABCDFFFFu));
    CHECK(r == 1);
    CALL(r = write_params(h, 0x1000A, 0x20014, 0x3001E, 0x40028, 0x50032));
    CHECK(r == 5);
    CALL(r = upload(h, block, 0x77770003u));
    CHECK(r == 2 && block[0] == 4 && block[1] == 200 && block[2] == 100);
    /* Command 0x0104 with parameter 0x0209: not command 3, one word 0x0409. */
    CALL(r = send_commands(h, 0xAAAA0104u, 0xBBBB0209u, 1, 0));
    CHECK(r == 1);
    /* 0xFFFF0003 is command 3 (only the low 16 bits count): the grain type
     * 7 first, then command 2 with 7, which is what register 0 ends with. */
    CALL(r = send_commands(h, 0xFFFF0003u, 0xAAAA0007u, 1, 0));
    CHECK(r == 1);
    CALL(r = read_vcc(h, &w));
    CHECK(r == 1 && w == 0x0207);
    /* Register 0 back to 0x0409 for the check of all ten below. */
    CALL(r = send_commands(h, 0xAAAA0104u, 0xBBBB0209u, 1, 0));
    CHECK(r == 1);
    memset(words, 0, sizeof words);
    CALL(r = read_datas(h, words, 10));
    CHECK(r == 10);
    CHECK(words[0] == 0x0409 && words[1] == 4 && words[2] == 0xFFFF && words[3] == 200 &&
          words[4] == 100);
    CHECK(words[5] == 10 && words[6] == 20 && words[7] == 30 && words[8] == 40 && words[9] == 50);

    CALL(r = disconnect(h));
    CHECK(r == 1);
    CALL(r = destroy(h));
    CHECK(r == 1);
  }

  if (argc > 2) {
    /* Over Modbus RTU on a serial port (Wine maps COMn to a pseudo-terminal
     * whose other side is the test device): 250000 baud is no standard
     * rate, and the handle reconnects after Disconnect. */
    DWORD start;

    CALL(h = create_wr(argv[2], 250000, 0x7700u | 'E', 8, 1));
    CHECK(h != NULL);
    if (!h) return 1;
    /* Never connected: the request fails within its bound (three sends,
     * two waits of 0.5 s) without touching any port. */
    start = GetTickCount();
    CALL(r = read_vcc(h, &w));
    CHECK(r == -1);
    CHECK(GetTickCount() - start < 3000);
    CALL(r = last_error(text, sizeof text));
    CHECK(r == 9 && strcmp(text, "the request could not be sent (no open link)") == 0);
    CALL(r = connect(h));
    CHECK(r == 0);
    CALL(r = read_vcc(h, &w));
    CHECK(r == 1 && w == 1);
    CALL(r = read_state(h, &value, &state));
    CHECK(r == 3 && state == 2 && value == 250);
    CALL(r = write_params(h, 0x10001, 0x20002, 3, 4, 5));
    CHECK(r == 5);
    CALL(r = disconnect(h));
    CALL(r = disconnect(h));
    CHECK(r == 1);
    CALL(r = connect(h));
    CHECK(r == 0);
    CALL(r = read_datas(h, words, 10));
    CHECK(r == 10 && words[5] == 1 && words[6] == 2 && words[9] == 5);
    CALL(r = disconnect(h));
    CALL(r = destroy(h));
    CHECK(r == 1);
  }

  FreeLibrary(dll);
  if (failures) {
    fprintf(stderr, "abi_check: %d failures\n", failures);
    return 1;
  }
  printf("abi_check: all %d exports resolved by name and ordinal and called as stdcall\n", EXPORTS);
  return 0;
}
