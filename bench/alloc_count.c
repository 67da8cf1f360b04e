/* Counts the heap allocations of a program that a benchmark starts with
 * LD_PRELOAD pointing here (Linux, glibc): every malloc, calloc, realloc,
 * posix_memalign, aligned_alloc and memalign (C++'s operator new comes
 * through malloc). On SIGUSR2 the count so far is written, in decimal, to
 * the file named by BENCH_ALLOC_COUNT_FILE, so that the benchmark can read
 * it before and after a run of requests.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_ulong g_count;
static char g_file[512];

#define COUNTED(ret, name, params, args)                          \
  extern ret __libc_##name params;                                \
  ret name params {                                               \
    atomic_fetch_add_explicit(&g_count, 1, memory_order_relaxed); \
    return __libc_##name args;                                    \
  }

COUNTED(void*, malloc, (size_t size), (size))
COUNTED(void*, calloc, (size_t n, size_t size), (n, size))
COUNTED(void*, realloc, (void* p, size_t size), (p, size))
COUNTED(void*, memalign, (size_t alignment, size_t size), (alignment, size))

int posix_memalign(void** out, size_t alignment, size_t size) {
  atomic_fetch_add_explicit(&g_count, 1, memory_order_relaxed);
  *out = __libc_memalign(alignment, size);
  return *out ? 0 : 12; /* ENOMEM */
}

void* aligned_alloc(size_t alignment, size_t size) {
  atomic_fetch_add_explicit(&g_count, 1, memory_order_relaxed);
  return __libc_memalign(alignment, size);
}

static void report(int sig) {
  (void)sig;
  char text[32];
  unsigned long n = atomic_load(&g_count);
  int i = sizeof text;
  text[--i] = '\n';
  do {
    text[--i] = (char)('0' + n % 10);
    n /= 10;
  } while (n > 0);
  const int fd = open(g_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, text + i, sizeof text - (size_t)i);
  (void)ignored;
  close(fd);
}

__attribute__((constructor)) static void set_up(void) {
  const char* file = getenv("BENCH_ALLOC_COUNT_FILE");
  if (file == NULL || strlen(file) >= sizeof g_file) return;
  strcpy(g_file, file);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = report;
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &action, NULL);
}
