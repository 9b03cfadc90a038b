/* The inventory's floor: the system calls of one kelvo.inventory() call on
 * this machine, made again and nothing else (no text parsed, no object made).
 *
 * benchmarks/run.py traces one call (strace) and hands over what it made,
 * one call a line, with the descriptor numbers of the trace:
 *
 *   sysinfo                 sysinfo(2)
 *   uname                   uname(2)
 *   affinity BYTES          sched_getaffinity(0, BYTES, mask)
 *   open FD FLAGS PATH      openat(AT_FDCWD, PATH, FLAGS); FD is the trace's
 *   stat FLAGS PATH         fstatat(AT_FDCWD, PATH, FLAGS)
 *   readlink BYTES PATH     readlink(PATH, buffer, BYTES)
 *   access MODE FLAGS PATH  faccessat(AT_FDCWD, PATH, MODE, FLAGS)
 *   fstat FD                fstat(2)
 *   read FD BYTES           read(2)
 *   pread FD BYTES OFFSET   pread(2)
 *   getdents FD BYTES       getdents64(2)
 *   fcntl FD CMD ARG        fcntl(2) with an integer argument
 *   close FD                close(2)
 *
 * Built twice, as benchmarks/floor.c is: a shared object whose
 * inventory_floor_run() the benchmark calls in-process between its other
 * measurements, and a program (`inventory_floor SCRIPT [ITERATIONS]`, prints
 * the ns per iteration).
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

enum kind {
    SYSINFO,
    UNAME,
    AFFINITY,
    OPEN,
    STAT,
    READLINK,
    ACCESS,
    FSTAT,
    READ,
    PREAD,
    GETDENTS,
    FCNTL,
    CLOSE
};

struct op {
    enum kind kind;
    int fd;    /* the trace's descriptor */
    long a, b; /* bytes and offset, or flags */
    char* path;
};

#define MAX_FDS 1024

static struct op* ops;
static size_t op_count;
static char* buffer;
static size_t buffer_size;
static volatile unsigned long long sink;

static int parse(const char* script) {
    free(ops);
    ops = NULL;
    op_count = 0;
    size_t capacity = 0;
    buffer_size = 4096;
    const char* line = script;
    while (*line != '\0') {
        const char* end = strchr(line, '\n');
        size_t length = end != NULL ? (size_t)(end - line) : strlen(line);
        char text[8192];
        if (length >= sizeof text) return -1;
        memcpy(text, line, length);
        text[length] = '\0';
        line += length + (end != NULL);
        if (length == 0) continue;
        if (op_count == capacity) {
            capacity = capacity ? capacity * 2 : 64;
            struct op* grown = realloc(ops, capacity * sizeof *ops);
            if (grown == NULL) return -1;
            ops = grown;
        }
        struct op* op = &ops[op_count];
        memset(op, 0, sizeof *op);
        char name[16];
        int used = 0;
        if (sscanf(text, "%15s %n", name, &used) != 1) return -1;
        const char* rest = text + used;
        int path_at = 0;
        if (strcmp(name, "sysinfo") == 0) {
            op->kind = SYSINFO;
        } else if (strcmp(name, "uname") == 0) {
            op->kind = UNAME;
        } else if (strcmp(name, "affinity") == 0 && sscanf(rest, "%ld", &op->a) == 1) {
            op->kind = AFFINITY;
        } else if (strcmp(name, "open") == 0 && sscanf(rest, "%d %ld %n", &op->fd, &op->b, &path_at) == 2) {
            op->kind = OPEN;
        } else if (strcmp(name, "stat") == 0 && sscanf(rest, "%ld %n", &op->b, &path_at) == 1) {
            op->kind = STAT;
        } else if (strcmp(name, "readlink") == 0 && sscanf(rest, "%ld %n", &op->a, &path_at) == 1) {
            op->kind = READLINK;
        } else if (strcmp(name, "access") == 0 && sscanf(rest, "%ld %ld %n", &op->a, &op->b, &path_at) == 2) {
            op->kind = ACCESS;
        } else if (strcmp(name, "fstat") == 0 && sscanf(rest, "%d", &op->fd) == 1) {
            op->kind = FSTAT;
        } else if (strcmp(name, "read") == 0 && sscanf(rest, "%d %ld", &op->fd, &op->a) == 2) {
            op->kind = READ;
        } else if (strcmp(name, "pread") == 0 && sscanf(rest, "%d %ld %ld", &op->fd, &op->a, &op->b) == 3) {
            op->kind = PREAD;
        } else if (strcmp(name, "getdents") == 0 && sscanf(rest, "%d %ld", &op->fd, &op->a) == 2) {
            op->kind = GETDENTS;
        } else if (strcmp(name, "fcntl") == 0 && sscanf(rest, "%d %ld %ld", &op->fd, &op->a, &op->b) == 3) {
            op->kind = FCNTL;
        } else if (strcmp(name, "close") == 0 && sscanf(rest, "%d", &op->fd) == 1) {
            op->kind = CLOSE;
        } else {
            return -1;
        }
        if (op->fd < 0 || op->fd >= MAX_FDS || op->a < 0) return -1;
        if (op->kind == OPEN || op->kind == STAT || op->kind == READLINK || op->kind == ACCESS) {
            op->path = strdup(rest + path_at);
            if (op->path == NULL) return -1;
        }
        if (op->kind != FCNTL && op->kind != ACCESS && (size_t)op->a > buffer_size)
            buffer_size = (size_t)op->a;
        ++op_count;
    }
    free(buffer);
    buffer = malloc(buffer_size);
    return buffer != NULL ? 0 : -1;
}

static void replay(void) {
    static int fds[MAX_FDS];
    for (size_t i = 0; i < op_count; ++i) {
        const struct op* op = &ops[i];
        long got = 0;
        switch (op->kind) {
            case SYSINFO: {
                struct sysinfo info;
                got = sysinfo(&info) == 0 ? (long)info.mem_unit : -1;
                break;
            }
            case UNAME: {
                struct utsname name;
                got = uname(&name) == 0 ? name.release[0] : -1;
                break;
            }
            case AFFINITY:
                got = syscall(SYS_sched_getaffinity, 0, (size_t)op->a, buffer);
                break;
            case OPEN:
                got = fds[op->fd] = openat(AT_FDCWD, op->path, (int)op->b);
                break;
            case STAT: {
                struct stat status;
                got = fstatat(AT_FDCWD, op->path, &status, (int)op->b) == 0 ? (long)status.st_mode : -1;
                break;
            }
            case READLINK:
                got = readlink(op->path, buffer, (size_t)op->a);
                break;
            case ACCESS:
                got = faccessat(AT_FDCWD, op->path, (int)op->a, (int)op->b);
                break;
            case FSTAT: {
                struct stat status;
                got = fstat(fds[op->fd], &status) == 0 ? (long)status.st_mode : -1;
                break;
            }
            case READ:
                got = read(fds[op->fd], buffer, (size_t)op->a);
                break;
            case PREAD:
                got = pread(fds[op->fd], buffer, (size_t)op->a, op->b);
                break;
            case GETDENTS:
                got = syscall(SYS_getdents64, fds[op->fd], buffer, (size_t)op->a);
                break;
            case FCNTL:
                got = fcntl(fds[op->fd], (int)op->a, (int)op->b);
                break;
            case CLOSE:
                got = close(fds[op->fd]);
                break;
        }
        sink += (unsigned long long)got;
    }
}

/* Runs ITERATIONS replays of SCRIPT and returns the nanoseconds they took in
 * all; -1 when the script cannot be read. */
double inventory_floor_run(long iterations, const char* script) {
    if (parse(script) != 0) return -1;
    struct timespec start, stop;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < iterations; ++i) replay();
    clock_gettime(CLOCK_MONOTONIC, &stop);
    return (double)(stop.tv_sec - start.tv_sec) * 1e9 + (double)(stop.tv_nsec - start.tv_nsec);
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    FILE* file = fopen(argv[1], "r");
    if (file == NULL) return 2;
    static char script[1 << 20];
    size_t length = fread(script, 1, sizeof script - 1, file);
    fclose(file);
    script[length] = '\0';
    long iterations = argc > 2 ? strtol(argv[2], NULL, 10) : 1000;
    if (iterations <= 0) return 2;
    const double ns = inventory_floor_run(iterations, script);
    if (ns < 0) return 1;
    printf("%.1f\n", ns / (double)iterations);
    return 0;
}
