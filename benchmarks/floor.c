/* The floor: what any probe of this machine has to pay per call.
 *
 * One iteration is one sysinfo(2), one full read of the cpuinfo file in
 * 64 KiB read(2) calls (the module's chunk size: procfs formats the text
 * anew for each read call, so the chunk size is part of the cost), and one
 * listing of the DRM class directory.
 *
 * Built twice by benchmarks/run.py: as a shared object whose floor_run() the
 * benchmark calls in-process between its other measurements, and as a
 * program (`floor ITERATIONS [CPUINFO [DRM_DIR]]`, prints the ns per iteration
 * and its peak resident set in KiB, VmHWM, on one line).
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#define CHUNK (64 * 1024)

static char buffer[CHUNK];
static volatile unsigned long long sink;

static void floor_once(const char* cpuinfo, const char* drm_dir) {
    struct sysinfo info;
    if (sysinfo(&info) == 0) sink += (unsigned long long)info.totalram * info.mem_unit;

    int fd = open(cpuinfo, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        for (;;) {
            ssize_t got = read(fd, buffer, CHUNK);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            sink += (unsigned char)buffer[got - 1];
        }
        close(fd);
    }

    DIR* dir = opendir(drm_dir);
    if (dir != NULL) {
        struct dirent* entry;
        while ((entry = readdir(dir)) != NULL) sink += entry->d_type;
        closedir(dir);
    }
}

/* Runs ITERATIONS iterations and returns the nanoseconds they took in all. */
double floor_run(long iterations, const char* cpuinfo, const char* drm_dir) {
    struct timespec start, stop;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < iterations; ++i) floor_once(cpuinfo, drm_dir);
    clock_gettime(CLOCK_MONOTONIC, &stop);
    return (double)(stop.tv_sec - start.tv_sec) * 1e9 + (double)(stop.tv_nsec - start.tv_nsec);
}

int main(int argc, char** argv) {
    long iterations = argc > 1 ? strtol(argv[1], NULL, 10) : 1000;
    const char* cpuinfo = argc > 2 ? argv[2] : "/proc/cpuinfo";
    const char* drm_dir = argc > 3 ? argv[3] : "/sys/class/drm";
    if (iterations <= 0) return 2;
    const double ns = floor_run(iterations, cpuinfo, drm_dir) / (double)iterations;

    long peak_kib = -1;
    FILE* status = fopen("/proc/self/status", "r");
    if (status != NULL) {
        char line[256];
        while (fgets(line, sizeof line, status) != NULL) {
            if (strncmp(line, "VmHWM:", 6) == 0) peak_kib = strtol(line + 6, NULL, 10);
        }
        fclose(status);
    }
    printf("%.1f %ld\n", ns, peak_kib);
    return 0;
}
