/* An allocation counter for the benchmark, loaded with LD_PRELOAD into the
 * benchmark host. It counts the calls of malloc, calloc, realloc and the
 * aligned allocators, and the bytes they asked for, and hands every call on
 * to glibc's own allocator.
 *
 * The counts are visible at any moment: when OVT_ALLOC_COUNTER_FILE names a
 * file, the counters live in that file, mapped shared, so that the driver
 * reads them before and after a run without stopping the process (five
 * little-endian uint64: calls, bytes, calls excluded, bytes excluded,
 * sequence). They are also printed to standard error at exit and whenever the
 * process receives SIGUSR2, as one line
 *   alloc-counter calls=N bytes=N excluded-calls=N excluded-bytes=N
 *
 * A host may exclude its own work: while a thread is between
 * ovt_alloc_counter_exclude(1) and ovt_alloc_counter_exclude(0) its calls are
 * counted apart (the excluded counters), so that a figure per message can
 * separate the component from what the benchmark host itself asks for. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* old, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

enum { CALLS, BYTES, EXCLUDED_CALLS, EXCLUDED_BYTES, SEQUENCE, COUNTERS };

static _Atomic uint64_t early[COUNTERS];
static _Atomic uint64_t* counters = early;
static _Thread_local int excluded;

static void count(size_t bytes) {
    const int base = excluded > 0 ? EXCLUDED_CALLS : CALLS;
    atomic_fetch_add_explicit(&counters[base], 1, memory_order_relaxed);
    atomic_fetch_add_explicit(&counters[base + 1], bytes, memory_order_relaxed);
}

void ovt_alloc_counter_exclude(int on) {
    excluded += on ? 1 : -1;
}

void* malloc(size_t size) {
    count(size);
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
    count(n * size);
    return __libc_calloc(n, size);
}

void* realloc(void* old, size_t size) {
    count(size);
    return __libc_realloc(old, size);
}

void* memalign(size_t alignment, size_t size) {
    count(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    count(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22; /* EINVAL */
    count(size);
    void* p = __libc_memalign(alignment, size);
    if (p == NULL) return 12; /* ENOMEM */
    *out = p;
    return 0;
}

/* Formats without the allocator and writes with one system call, so that it
 * is safe in a signal handler. */
static char* put_number(char* at, uint64_t value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *at++ = digits[--n];
    return at;
}

static char* put_text(char* at, const char* text) {
    const size_t n = strlen(text);
    memcpy(at, text, n);
    return at + n;
}

static void report(void) {
    char line[200];
    char* at = put_text(line, "alloc-counter calls=");
    at = put_number(at, atomic_load(&counters[CALLS]));
    at = put_text(at, " bytes=");
    at = put_number(at, atomic_load(&counters[BYTES]));
    at = put_text(at, " excluded-calls=");
    at = put_number(at, atomic_load(&counters[EXCLUDED_CALLS]));
    at = put_text(at, " excluded-bytes=");
    at = put_number(at, atomic_load(&counters[EXCLUDED_BYTES]));
    *at++ = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, (size_t)(at - line));
    (void)ignored;
}

static void on_report_signal(int signo) {
    (void)signo;
    report();
}

static void map_counter_file(void) {
    const char* path = getenv("OVT_ALLOC_COUNTER_FILE");
    if (path == NULL || *path == 0) return;
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const size_t size = sizeof(uint64_t) * COUNTERS;
    if (ftruncate(fd, (off_t)size) == 0) {
        void* shared = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (shared != MAP_FAILED) {
            _Atomic uint64_t* mapped = shared;
            for (int i = 0; i < COUNTERS; ++i) atomic_store(&mapped[i], atomic_load(&early[i]));
            counters = mapped;
        }
    }
    close(fd);
}

__attribute__((constructor)) static void start_counting(void) {
    map_counter_file();
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_report_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, NULL);
    atexit(report);
}
