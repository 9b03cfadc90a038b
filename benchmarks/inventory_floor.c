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
 *   dlopen NAME             dlopen(NAME, RTLD_LAZY): the GPU library, loaded as the probe
 *                           loads it (the loader's own search, mmap and close with it)
 *   call SYMBOL [INDEX]     the library's SYMBOL looked up (once a replay) and called as
 *                           the probe calls it, INDEX the device's
 *   dlclose                 the library unloaded
 *
 * Built twice, as benchmarks/floor.c is: a shared object whose
 * inventory_floor_run() the benchmark calls in-process between its other
 * measurements, and a program (`inventory_floor SCRIPT [ITERATIONS]`, prints
 * the ns per iteration).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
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
    CLOSE,
    DLOPEN,
    CALL,
    DLCLOSE
};

/* How the probe calls each of the GPU library's functions. */
enum shape {
    NO_ARGUMENTS,    /* int f(void): init, shutdown */
    COUNT,           /* int f(unsigned int*) */
    HANDLE,          /* int f(unsigned int index, void** device) */
    DEVICE_RECORD,   /* int f(void* device, void* record): memory, PCI info */
    DEVICE_TEXT,     /* int f(void* device, char* text, unsigned int length): name, UUID */
    DEVICE_TWO_INTS, /* int f(void* device, int*, int*): compute capability */
    TEXT             /* int f(char* text, unsigned int length): driver version */
};

static const struct {
    const char* name;
    enum shape shape;
} library_calls[] = {
    {"nvmlInit_v2", NO_ARGUMENTS},
    {"nvmlShutdown", NO_ARGUMENTS},
    {"nvmlDeviceGetCount_v2", COUNT},
    {"nvmlDeviceGetHandleByIndex_v2", HANDLE},
    {"nvmlDeviceGetMemoryInfo", DEVICE_RECORD},
    {"nvmlDeviceGetPciInfo_v3", DEVICE_RECORD},
    {"nvmlDeviceGetName", DEVICE_TEXT},
    {"nvmlDeviceGetUUID", DEVICE_TEXT},
    {"nvmlDeviceGetCudaComputeCapability", DEVICE_TWO_INTS},
    {"nvmlSystemGetDriverVersion", TEXT},
};
#define LIBRARY_CALLS (sizeof library_calls / sizeof library_calls[0])
#define MAX_DEVICES 64

struct op {
    enum kind kind;
    int fd;    /* the trace's descriptor; for a call, its place in library_calls */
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
        } else if (strcmp(name, "dlopen") == 0 && *rest != '\0') {
            op->kind = DLOPEN;
            path_at = 0;
        } else if (strcmp(name, "call") == 0) {
            char symbol[64];
            int after = 0;
            if (sscanf(rest, "%63s %n", symbol, &after) != 1) return -1;
            op->kind = CALL;
            op->fd = -1;
            for (size_t k = 0; k < LIBRARY_CALLS; ++k) {
                if (strcmp(library_calls[k].name, symbol) == 0) op->fd = (int)k;
            }
            if (op->fd < 0) return -1;
            if (rest[after] != '\0' && (sscanf(rest + after, "%ld", &op->a) != 1 || op->a >= MAX_DEVICES))
                return -1;
        } else if (strcmp(name, "dlclose") == 0) {
            op->kind = DLCLOSE;
        } else {
            return -1;
        }
        if (op->fd < 0 || op->fd >= MAX_FDS || op->a < 0) return -1;
        if (op->kind == OPEN || op->kind == STAT || op->kind == READLINK || op->kind == ACCESS ||
            op->kind == DLOPEN) {
            op->path = strdup(rest + path_at);
            if (op->path == NULL) return -1;
        }
        if (op->kind != FCNTL && op->kind != ACCESS && op->kind != CALL && (size_t)op->a > buffer_size)
            buffer_size = (size_t)op->a;
        ++op_count;
    }
    free(buffer);
    buffer = malloc(buffer_size);
    return buffer != NULL ? 0 : -1;
}

/* One of the library's functions called as the probe calls it. */
static long library_call(void* library, void** functions, void** devices, const struct op* op) {
    const size_t k = (size_t)op->fd;
    if (library == NULL) return -1;
    if (functions[k] == NULL) functions[k] = dlsym(library, library_calls[k].name);
    void* function = functions[k];
    if (function == NULL) return -1;
    void* device = devices[op->a];
    switch (library_calls[k].shape) {
        case NO_ARGUMENTS:
            return ((int (*)(void))function)();
        case COUNT: {
            unsigned int count = 0;
            return ((int (*)(unsigned int*))function)(&count) + (long)count;
        }
        case HANDLE:
            return ((int (*)(unsigned int, void**))function)((unsigned int)op->a, &devices[op->a]);
        case DEVICE_RECORD:
            return ((int (*)(void*, void*))function)(device, buffer);
        case DEVICE_TEXT:
            return ((int (*)(void*, char*, unsigned int))function)(device, buffer, 96);
        case DEVICE_TWO_INTS: {
            int major = 0, minor = 0;
            return ((int (*)(void*, int*, int*))function)(device, &major, &minor) + major + minor;
        }
        case TEXT:
            return ((int (*)(char*, unsigned int))function)(buffer, 80);
    }
    return -1;
}

static void replay(void) {
    static int fds[MAX_FDS];
    void* library = NULL;
    void* functions[LIBRARY_CALLS] = {NULL};
    void* devices[MAX_DEVICES] = {NULL};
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
            case DLOPEN:
                library = dlopen(op->path, RTLD_LAZY);
                got = library != NULL;
                break;
            case CALL:
                got = library_call(library, functions, devices, op);
                break;
            case DLCLOSE:
                got = library != NULL ? dlclose(library) : -1;
                library = NULL;
                memset(functions, 0, sizeof functions);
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
