/* A diagnostic for the benchmark only: loaded with LD_PRELOAD into the
 * benchmark host, it raises the backlog that the process passes to listen()
 * to OVT_BENCH_BACKLOG (default 4096), so that the figures show what the rest
 * of the component costs once the accept queue is not the limit. It is never
 * part of the component. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>

int listen(int fd, int backlog) {
    static int (*real_listen)(int, int);
    if (real_listen == NULL) real_listen = (int (*)(int, int))dlsym(RTLD_NEXT, "listen");
    if (real_listen == NULL) return -1;
    const char* wanted = getenv("OVT_BENCH_BACKLOG");
    int raised = wanted != NULL ? atoi(wanted) : 4096;
    return real_listen(fd, raised > backlog ? raised : backlog);
}
