/* Preloaded into the interpreter to simulate a machine: its memory, CPU count, kernel
 * release and affinity, and a filesystem whose rename takes no flags.
 *
 *   KELVO_SHIM_SYSINFO   "fail": sysinfo(2) fills the record as it would
 *                        have (the totals below included), then returns -1
 *                        with EPERM: a caller must not read it after a failure
 *   KELVO_SHIM_TOTALRAM  totalram to report (decimal, unsigned long)
 *   KELVO_SHIM_MEM_UNIT  mem_unit to report (default 1)
 *   KELVO_SHIM_NPROCS    what get_nprocs() returns (the C++ runtime's
 *                        hardware concurrency asks it)
 *   KELVO_SHIM_LOG       file to which each sysinfo call appends a line
 *   KELVO_SHIM_RELEASE   the kernel release uname(2) reports (bytes as given)
 *   KELVO_SHIM_MACHINE   the machine uname(2) reports ("x86_64", "aarch64")
 *   KELVO_SHIM_AFFINITY  N: sched_getaffinity(2) reports CPUs 0 to N-1, as on a
 *                        machine of N CPUs that all let the process run; a
 *                        mask too small for N fails with EINVAL, as the kernel
 *                        refuses a mask smaller than its CPU count
 *   KELVO_SHIM_AFFINITY_LIST
 *                        a cpu list ("0,1,12-19"): sched_getaffinity(2)
 *                        reports those CPUs, as under taskset -c; a mask too
 *                        small for the highest fails with EINVAL (it wins
 *                        over KELVO_SHIM_AFFINITY)
 *
 * With either of the two affinity variables set, sched_setaffinity(2) of this
 * process sets KELVO_SHIM_AFFINITY_LIST to the mask's CPUs instead, so that
 * `taskset -c 0,1,12-19 kelvo` on the simulated machine hands its mask on
 * through exec, as the kernel does.
 *   KELVO_SHIM_RENAME_FLAGS_ERRNO
 *                        N: renameat2(2) given any flag renames nothing and
 *                        fails with errno N, as on a filesystem without the
 *                        flags (NFS and some FUSE ones answer EINVAL); without
 *                        flags it renames as rename(2) does
 *
 * Unset variables leave the real answers in place.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

static void log_call(const char* what) {
    const char* path = getenv("KELVO_SHIM_LOG");
    if (path == NULL || *path == '\0') return;
    FILE* log = fopen(path, "a");
    if (log == NULL) return;
    fprintf(log, "%s\n", what);
    fclose(log);
}

int sysinfo(struct sysinfo* info) {
    log_call("sysinfo");
    int (*real)(struct sysinfo*) = (int (*)(struct sysinfo*))dlsym(RTLD_NEXT, "sysinfo");
    int result = real != NULL ? real(info) : -1;
    const char* total = getenv("KELVO_SHIM_TOTALRAM");
    if (result == 0 && total != NULL) {
        const char* unit = getenv("KELVO_SHIM_MEM_UNIT");
        info->totalram = strtoul(total, NULL, 10);
        info->mem_unit = unit != NULL ? (unsigned int)strtoul(unit, NULL, 10) : 1u;
    }
    const char* mode = getenv("KELVO_SHIM_SYSINFO");
    if (mode != NULL && strcmp(mode, "fail") == 0) {
        errno = EPERM;
        return -1;
    }
    return result;
}

int get_nprocs(void) {
    const char* n = getenv("KELVO_SHIM_NPROCS");
    if (n != NULL) return atoi(n);
    int (*real)(void) = (int (*)(void))dlsym(RTLD_NEXT, "get_nprocs");
    return real != NULL ? real() : 1;
}

int uname(struct utsname* names) {
    int (*real)(struct utsname*) = (int (*)(struct utsname*))dlsym(RTLD_NEXT, "uname");
    int result = real != NULL ? real(names) : -1;
    const char* release = getenv("KELVO_SHIM_RELEASE");
    if (result == 0 && release != NULL) {
        strncpy(names->release, release, sizeof names->release - 1);
        names->release[sizeof names->release - 1] = '\0';
    }
    const char* machine = getenv("KELVO_SHIM_MACHINE");
    if (result == 0 && machine != NULL) {
        strncpy(names->machine, machine, sizeof names->machine - 1);
        names->machine[sizeof names->machine - 1] = '\0';
    }
    return result;
}

/* The CPUs of a cpu list into mask; -1 with EINVAL when one lies past it. */
static int set_cpu_list(const char* list, size_t size, cpu_set_t* mask) {
    CPU_ZERO_S(size, mask);
    while (*list != '\0') {
        char* end = NULL;
        unsigned long first = strtoul(list, &end, 10);
        unsigned long last = first;
        if (*end == '-') last = strtoul(end + 1, &end, 10);
        for (unsigned long cpu = first; cpu <= last; ++cpu) {
            if (cpu >= size * 8) {
                errno = EINVAL;
                return -1;
            }
            CPU_SET_S(cpu, size, mask);
        }
        if (*end != ',') break;
        list = end + 1;
    }
    return 0;
}

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* mask) {
    const char* list = getenv("KELVO_SHIM_AFFINITY_LIST");
    if (list != NULL) return set_cpu_list(list, size, mask);
    const char* cpus = getenv("KELVO_SHIM_AFFINITY");
    if (cpus == NULL) {
        int (*real)(pid_t, size_t, cpu_set_t*) =
            (int (*)(pid_t, size_t, cpu_set_t*))dlsym(RTLD_NEXT, "sched_getaffinity");
        if (real != NULL) return real(pid, size, mask);
        errno = ENOSYS;
        return -1;
    }
    unsigned long count = strtoul(cpus, NULL, 10);
    if (count > size * 8) {
        errno = EINVAL;
        return -1;
    }
    CPU_ZERO_S(size, mask);
    for (unsigned long cpu = 0; cpu < count; ++cpu) CPU_SET_S(cpu, size, mask);
    return 0;
}

int sched_setaffinity(pid_t pid, size_t size, const cpu_set_t* mask) {
    if (getenv("KELVO_SHIM_AFFINITY_LIST") == NULL && getenv("KELVO_SHIM_AFFINITY") == NULL) {
        int (*real)(pid_t, size_t, const cpu_set_t*) =
            (int (*)(pid_t, size_t, const cpu_set_t*))dlsym(RTLD_NEXT, "sched_setaffinity");
        if (real != NULL) return real(pid, size, mask);
        errno = ENOSYS;
        return -1;
    }
    if (pid != 0 && pid != getpid()) {
        errno = ESRCH;
        return -1;
    }
    /* "0-3,8": each run of CPUs as the kernel writes a cpu list. */
    char list[8192] = "";
    size_t used = 0;
    const size_t bits = size * 8;
    for (size_t cpu = 0; cpu < bits; ++cpu) {
        if (!CPU_ISSET_S(cpu, size, mask)) continue;
        size_t last = cpu;
        while (last + 1 < bits && CPU_ISSET_S(last + 1, size, mask)) ++last;
        int n = last == cpu
                    ? snprintf(list + used, sizeof list - used, "%s%zu", used ? "," : "", cpu)
                    : snprintf(list + used, sizeof list - used, "%s%zu-%zu", used ? "," : "", cpu, last);
        if (n < 0 || (size_t)n >= sizeof list - used) {
            errno = EINVAL;
            return -1;
        }
        used += (size_t)n;
        cpu = last;
    }
    if (used == 0) {
        errno = EINVAL; /* the kernel refuses an empty mask */
        return -1;
    }
    return setenv("KELVO_SHIM_AFFINITY_LIST", list, 1);
}

int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path, unsigned int flags) {
    const char* error = getenv("KELVO_SHIM_RENAME_FLAGS_ERRNO");
    if (error != NULL && flags != 0) {
        errno = atoi(error);
        return -1;
    }
    int (*real)(int, const char*, int, const char*, unsigned int) =
        (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    if (real != NULL) return real(old_dir, old_path, new_dir, new_path, flags);
    errno = ENOSYS;
    return -1;
}
