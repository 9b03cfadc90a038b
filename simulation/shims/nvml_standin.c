/* A stand-in for the GPU management library, built by the tests under its
 * real file name. It answers the five calls the probe makes, behaves as the
 * environment tells it, and logs every call (and its own loading and
 * unloading) so that a test can check the exact sequence.
 *
 *   KELVO_STANDIN_LOG      file to which one line per event is appended
 *   KELVO_STANDIN_INIT     "fail": start-up returns an error
 *   KELVO_STANDIN_COUNT    "fail": the device count is written, then an
 *                          error returned; a number: the count reported,
 *                          whatever the devices below (a broken library's
 *                          answer), and lookups past those devices fail
 *   KELVO_STANDIN_DEVICES  comma-separated devices, each a total in bytes, or
 *                          "nohandle" (lookup writes a handle, then fails),
 *                          "nullhandle" (lookup succeeds with a null handle),
 *                          "nomem" (memory query fills the record, then
 *                          fails); unset or empty means no device.
 *                          "nohandle:BYTES" and "nomem:BYTES" give the failing
 *                          device a plausible total in place of the garbage.
 *
 * A real library makes no promise about what a failing call leaves in its
 * out-parameters, so none of these failures leaves them clean: a caller that
 * reads them anyway gets a count, a handle or a total that it must not use.
 * The handle that a failed lookup writes is the device's own and answers a
 * memory query with the device's total.
 *
 * Built with -DSTANDIN_WITHOUT_MEMORY_INFO it lacks one of the five symbols.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define STANDIN_MAX_DEVICES 64
#define STANDIN_OK 0
#define STANDIN_ERROR 999
/* What a failing device's record holds unless its item gives a total. */
#define STANDIN_GARBAGE 0x5A5A5A5A5A5A5A5AULL

struct standin_memory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};

struct standin_device {
    int kind; /* 0 memory, 1 nohandle, 2 nullhandle, 3 nomem */
    unsigned long long total;
};

static struct standin_device devices[STANDIN_MAX_DEVICES];
static unsigned int device_count;

static void log_event(const char* format, unsigned int index, int with_index) {
    const char* path = getenv("KELVO_STANDIN_LOG");
    if (path == NULL || *path == '\0') return;
    FILE* log = fopen(path, "a");
    if (log == NULL) return;
    if (with_index) {
        fprintf(log, format, index);
    } else {
        fputs(format, log);
    }
    fputc('\n', log);
    fclose(log);
}

static int env_is(const char* name, const char* value) {
    const char* set = getenv(name);
    return set != NULL && strcmp(set, value) == 0;
}

static void load_devices(void) {
    device_count = 0;
    const char* list = getenv("KELVO_STANDIN_DEVICES");
    if (list == NULL) return;
    char buffer[4096];
    strncpy(buffer, list, sizeof buffer - 1);
    buffer[sizeof buffer - 1] = '\0';
    for (char* item = strtok(buffer, ","); item != NULL && device_count < STANDIN_MAX_DEVICES;
         item = strtok(NULL, ",")) {
        struct standin_device* device = &devices[device_count++];
        device->total = 0;
        char* total = strchr(item, ':');
        if (total != NULL) *total++ = '\0';
        if (strcmp(item, "nohandle") == 0) {
            device->kind = 1;
        } else if (strcmp(item, "nullhandle") == 0) {
            device->kind = 2;
        } else if (strcmp(item, "nomem") == 0) {
            device->kind = 3;
        } else {
            device->kind = 0;
            device->total = strtoull(item, NULL, 10);
        }
        if (device->kind == 1 || device->kind == 3) {
            device->total = total != NULL ? strtoull(total, NULL, 10) : STANDIN_GARBAGE;
        }
    }
}

__attribute__((constructor)) static void standin_loaded(void) { log_event("load", 0, 0); }

__attribute__((destructor)) static void standin_unloaded(void) { log_event("unload", 0, 0); }

int nvmlInit_v2(void) {
    log_event("nvmlInit_v2", 0, 0);
    if (env_is("KELVO_STANDIN_INIT", "fail")) return STANDIN_ERROR;
    load_devices();
    return STANDIN_OK;
}

int nvmlShutdown(void) {
    log_event("nvmlShutdown", 0, 0);
    return STANDIN_OK;
}

int nvmlDeviceGetCount_v2(unsigned int* count) {
    log_event("nvmlDeviceGetCount_v2", 0, 0);
    const char* reported = getenv("KELVO_STANDIN_COUNT");
    char* end = NULL;
    const unsigned long long number = reported != NULL ? strtoull(reported, &end, 10) : 0;
    *count = reported != NULL && end != reported ? (unsigned int)number : device_count;
    return env_is("KELVO_STANDIN_COUNT", "fail") ? STANDIN_ERROR : STANDIN_OK;
}

int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device) {
    log_event("nvmlDeviceGetHandleByIndex_v2 %u", index, 1);
    if (index >= device_count) return STANDIN_ERROR;
    *device = devices[index].kind == 2 ? NULL : &devices[index];
    return devices[index].kind == 1 ? STANDIN_ERROR : STANDIN_OK;
}

#ifndef STANDIN_WITHOUT_MEMORY_INFO
int nvmlDeviceGetMemoryInfo(void* device, struct standin_memory* memory) {
    const struct standin_device* found = device;
    log_event("nvmlDeviceGetMemoryInfo %u", (unsigned int)(found - devices), 1);
    memory->total = found->total;
    memory->free = found->total / 2;
    memory->used = found->total - memory->free;
    return found->kind == 3 ? STANDIN_ERROR : STANDIN_OK;
}
#endif
