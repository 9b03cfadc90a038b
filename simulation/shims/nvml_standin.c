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
 * The calls that tell a device apart answer from lists of the same shape, one
 * item a device, each "fail" (the call returns an error) or "unterminated"
 * (a success whose text fills the buffer without a terminating NUL):
 *
 *   KELVO_STANDIN_BUSIDS   nvmlDeviceGetPciInfo_v3's busId ("00000000:01:00.0");
 *                          a device past the list fails
 *   KELVO_STANDIN_PCI_IDS  its pciDeviceId in hex (device << 16 | vendor);
 *                          0x268410de past the list
 *   KELVO_STANDIN_NAMES    nvmlDeviceGetName's text; "NVIDIA Stand-in <index>"
 *                          past the list
 *   KELVO_STANDIN_UUIDS    nvmlDeviceGetUUID's text; a device past the list fails
 *   KELVO_STANDIN_CCS      nvmlDeviceGetCudaComputeCapability's "major.minor";
 *                          a device past the list fails
 *   KELVO_STANDIN_FREE     the memory record's free bytes; half the total past the list
 *   KELVO_STANDIN_DRIVER   nvmlSystemGetDriverVersion's text, or "fail"; unset: fails
 *
 * Built with -DSTANDIN_WITHOUT_MEMORY_INFO it lacks one of the five symbols;
 * with -DSTANDIN_WITHOUT_DEVICE_DETAILS it has only the five, as an old
 * library would.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define STANDIN_MAX_DEVICES 64
#define STANDIN_OK 0
#define STANDIN_ERROR 999
/* What a buffer too small for the text gets. */
#define STANDIN_INSUFFICIENT_SIZE 7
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

/* The index-th comma-separated item of the variable name into item; 0 when
 * the variable is unset or has no such item. */
static int list_item(const char* name, unsigned int index, char* item, size_t size) {
    const char* list = getenv(name);
    if (list == NULL) return 0;
    for (unsigned int at = 0; at < index; ++at) {
        list = strchr(list, ',');
        if (list == NULL) return 0;
        ++list;
    }
    const size_t length = strcspn(list, ",");
    if (length + 1 > size) return 0;
    memcpy(item, list, length);
    item[length] = '\0';
    return 1;
}

static unsigned int index_of(const void* device) {
    return (unsigned int)((const struct standin_device*)device - devices);
}

#ifndef STANDIN_WITHOUT_MEMORY_INFO
int nvmlDeviceGetMemoryInfo(void* device, struct standin_memory* memory) {
    const struct standin_device* found = device;
    const unsigned int index = index_of(device);
    log_event("nvmlDeviceGetMemoryInfo %u", index, 1);
    char item[64];
    memory->total = found->total;
    memory->free = list_item("KELVO_STANDIN_FREE", index, item, sizeof item) ? strtoull(item, NULL, 10)
                                                                             : found->total / 2;
    memory->used = found->total - memory->free;
    return found->kind == 3 ? STANDIN_ERROR : STANDIN_OK;
}
#endif

#ifndef STANDIN_WITHOUT_DEVICE_DETAILS
/* The record as the library documents it. */
struct standin_pci_info {
    char bus_id_legacy[16];
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int pci_device_id;
    unsigned int pci_subsystem_id;
    char bus_id[32];
};

/* Writes a text answer into buffer as the item says; the call's result. */
static int text_answer(const char* item, char* buffer, unsigned int length) {
    if (strcmp(item, "fail") == 0) return STANDIN_ERROR;
    if (strcmp(item, "unterminated") == 0) {
        memset(buffer, 'X', length);
        return STANDIN_OK;
    }
    if (strlen(item) + 1 > length) return STANDIN_INSUFFICIENT_SIZE;
    strcpy(buffer, item);
    return STANDIN_OK;
}

int nvmlDeviceGetPciInfo_v3(void* device, struct standin_pci_info* info) {
    const unsigned int index = index_of(device);
    log_event("nvmlDeviceGetPciInfo_v3 %u", index, 1);
    char item[256];
    memset(info, 0x5A, sizeof *info); /* what a failure leaves */
    if (list_item("KELVO_STANDIN_PCI_IDS", index, item, sizeof item)) {
        info->pci_device_id = (unsigned int)strtoul(item, NULL, 16);
    } else {
        info->pci_device_id = 0x268410deU;
    }
    if (!list_item("KELVO_STANDIN_BUSIDS", index, item, sizeof item)) return STANDIN_ERROR;
    return text_answer(item, info->bus_id, sizeof info->bus_id);
}

int nvmlDeviceGetName(void* device, char* name, unsigned int length) {
    const unsigned int index = index_of(device);
    log_event("nvmlDeviceGetName %u", index, 1);
    char item[256];
    if (!list_item("KELVO_STANDIN_NAMES", index, item, sizeof item)) {
        snprintf(item, sizeof item, "NVIDIA Stand-in %u", index);
    }
    return text_answer(item, name, length);
}

int nvmlDeviceGetUUID(void* device, char* uuid, unsigned int length) {
    const unsigned int index = index_of(device);
    log_event("nvmlDeviceGetUUID %u", index, 1);
    char item[256];
    if (!list_item("KELVO_STANDIN_UUIDS", index, item, sizeof item)) return STANDIN_ERROR;
    return text_answer(item, uuid, length);
}

int nvmlDeviceGetCudaComputeCapability(void* device, int* major, int* minor) {
    const unsigned int index = index_of(device);
    log_event("nvmlDeviceGetCudaComputeCapability %u", index, 1);
    char item[64];
    *major = -1;
    *minor = -1;
    if (!list_item("KELVO_STANDIN_CCS", index, item, sizeof item) || strcmp(item, "fail") == 0) {
        return STANDIN_ERROR;
    }
    char* dot = NULL;
    *major = (int)strtol(item, &dot, 10);
    *minor = dot != NULL && *dot == '.' ? (int)strtol(dot + 1, NULL, 10) : 0;
    return STANDIN_OK;
}

int nvmlSystemGetDriverVersion(char* version, unsigned int length) {
    log_event("nvmlSystemGetDriverVersion", 0, 0);
    const char* item = getenv("KELVO_STANDIN_DRIVER");
    if (item == NULL) return STANDIN_ERROR;
    return text_answer(item, version, length);
}
#endif
