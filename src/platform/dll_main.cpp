// The DLL's entry point: loading and unloading do nothing. No handle is made
// and no socket layer is started until the host asks for one.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
