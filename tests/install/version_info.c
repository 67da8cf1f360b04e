/* Prints the version resource of a Windows file as Explorer's Details tab
 * reads it, through GetFileVersionInfo: the fixed file and product version
 * numbers, then the strings of the file's first translation. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

/* Loads the version block of the one file named into a heap buffer and prints from it.
   VerQueryValueA returns pointers into that buffer, so it is freed only after the last print. The
   exit code is 2 for wrong usage and 1 for a missing or incomplete resource. */
static void print_numbers(const char* label, DWORD ms, DWORD ls) {
  printf("%s %u.%u.%u.%u\n", label, (unsigned)HIWORD(ms), (unsigned)LOWORD(ms),
         (unsigned)HIWORD(ls), (unsigned)LOWORD(ls));
}

int main(int argc, char** argv) {
  static const char* const names[] = {"FileVersion",      "ProductVersion",  "ProductName",
                                      "OriginalFilename", "FileDescription", "LegalCopyright"};
  DWORD ignored = 0;
  DWORD size;
  void* data;
  VS_FIXEDFILEINFO* fixed;
  WORD* translation;
  UINT length;
  size_t i;

  if (argc != 2) {
    fprintf(stderr, "usage: version_info FILE\n");
    return 2;
  }
  size = GetFileVersionInfoSizeA(argv[1], &ignored);
  data = size ? malloc(size) : NULL;
  if (!data || !GetFileVersionInfoA(argv[1], 0, size, data)) {
    fprintf(stderr, "%s: no version resource\n", argv[1]);
    return 1;
  }
  /* Both queries write the same length, so each is checked before the next overwrites it. */
  if (!VerQueryValueA(data, "\\", (void**)&fixed, &length) || length < sizeof *fixed ||
      !VerQueryValueA(data, "\\VarFileInfo\\Translation", (void**)&translation, &length) ||
      length < 2 * sizeof(WORD)) {
    fprintf(stderr, "%s: incomplete version resource\n", argv[1]);
    return 1;
  }
  print_numbers("FILEVERSION", fixed->dwFileVersionMS, fixed->dwFileVersionLS);
  print_numbers("PRODUCTVERSION", fixed->dwProductVersionMS, fixed->dwProductVersionLS);
  for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
    char path[96];
    char* value;
    /* The table's name is language then code page, four hex digits each: 0x0409 and 0x04B0 give
       040904b0. */
    snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translation[0], translation[1],
             names[i]);
    /* A string the file lacks is skipped and does not change the exit code. */
    if (VerQueryValueA(data, path, (void**)&value, &length) && length > 0) {
      printf("%s %s\n", names[i], value);
    }
  }
  free(data);
  return 0;
}
