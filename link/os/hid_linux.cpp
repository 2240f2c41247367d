// hid_linux.cpp - HID device access through the kernel's hidraw interface: discovery
// from sysfs, probe and exclusive opens guarded by flock, reads polled together with
// the link's eventfd events, and writes handed to a helper thread per open logger,
// since a hidraw write blocks until its USB transfer has ended.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "link/hid_platform.h"
#include "link/os/hidraw_parse.h"
#include "link/os/posix_event.h"

// Where the kernel shows hidraw nodes. Only a test build points these elsewhere.
#ifndef KELPO_HIDRAW_SYSFS
#define KELPO_HIDRAW_SYSFS "/sys/class/hidraw"
#endif
#ifndef KELPO_HIDRAW_DEV
#define KELPO_HIDRAW_DEV "/dev"
#endif

namespace {

enum { FILE_PATH_MAX = 256, UEVENT_MAX = 4096, DESCRIPTOR_MAX = 4096, UNIQ_MAX = 256 };

// Reads a whole small file; returns the bytes read, or -1.
ssize_t ReadFile(const char *path, void *buffer, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t total = 0;
    while (total < size) {
        ssize_t got = read(fd, (char *)buffer + total, size - total);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            close(fd);
            return -1;
        }
        if (got == 0) break;
        total += (size_t)got;
    }
    close(fd);
    return (ssize_t)total;
}

// The sysfs name of the HID device behind a node ("0003:6E3D:0C41.0002").
int ReadDeviceName(const char *nodeName, char *deviceName) {
    char link[FILE_PATH_MAX], target[FILE_PATH_MAX];
    snprintf(link, sizeof link, "%s/%s/device", KELPO_HIDRAW_SYSFS, nodeName);
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) return -1;
    target[length] = '\0';
    const char *slash = strrchr(target, '/');
    const char *name = slash ? slash + 1 : target;
    if (*name == '\0' || strlen(name) >= HIDRAW_NAME_MAX) return -1;
    strcpy(deviceName, name);
    return 0;
}

int ReadUevent(const char *nodeName, uint16_t *vendorId, uint16_t *productId, char *uniq, size_t uniqSize) {
    char path[FILE_PATH_MAX], text[UEVENT_MAX];
    snprintf(path, sizeof path, "%s/%s/device/uevent", KELPO_HIDRAW_SYSFS, nodeName);
    ssize_t length = ReadFile(path, text, sizeof text);
    if (length < 0) return -1;
    return ParseHidUevent(text, (size_t)length, vendorId, productId, uniq, uniqSize);
}

struct EnumEntry {
    unsigned number;  // N of hidrawN, the order of the set
    char node[HIDRAW_NAME_MAX];
    char path[HIDRAW_PATH_MAX];  // empty when the node could not be identified
};

int CompareEntries(const void *a, const void *b) {
    unsigned x = static_cast<const EnumEntry *>(a)->number, y = static_cast<const EnumEntry *>(b)->number;
    return x < y ? -1 : x > y;
}

void MakePath(EnumEntry *entry) {
    uint16_t vendorId, productId;
    char uniq[UNIQ_MAX], deviceName[HIDRAW_NAME_MAX];
    entry->path[0] = '\0';
    if (ReadUevent(entry->node, &vendorId, &productId, uniq, sizeof uniq) != 0) return;
    if (ReadDeviceName(entry->node, deviceName) != 0) return;
    if (FormatHidrawPath(vendorId, productId, deviceName, entry->node, entry->path, sizeof entry->path) < 0)
        entry->path[0] = '\0';
}

// Per-handle state, made at open and freed at close. The probe has no writer.
struct HidrawDevice {
    int fd;
    char node[HIDRAW_NAME_MAX];
    std::atomic<int> gone;  // the device vanished: no read or write starts any more
    uint8_t *readBuffer;    // the read in progress, or none; reader thread only

    // The write helper of an exclusive open; the mutex guards report to abandoned.
    bool hasWriter;
    pthread_t writer;
    pthread_mutex_t mutex;
    pthread_cond_t wake;
    const uint8_t *report;  // the write handed over, while busy
    HidOverlapped *overlapped;
    bool busy;                  // a write is handed over and not yet done
    bool writeFailed;           // the last write that ended failed or wrote short
    bool quit;                  // close asks an idle helper to end
    bool abandoned;             // close left while the write was stuck in the kernel
    std::atomic<int> finished;  // an abandoned helper has ended and closed the fd
};

// Helpers that close left inside a stuck write; joined once they end, or at unload.
enum { ABANDONED_MAX = 64 };
// Guarded by abandonedLock: a slot's writer closes its device when the logger has
// gone, while another thread opens or closes another.
HidrawDevice *abandonedDevices[ABANDONED_MAX];
pthread_mutex_t abandonedLock = PTHREAD_MUTEX_INITIALIZER;

void FreeDevice(HidrawDevice *device) {
    if (device->hasWriter) {
        pthread_cond_destroy(&device->wake);
        pthread_mutex_destroy(&device->mutex);
    }
    delete device;
}

// The caller holds abandonedLock.
void ReapAbandonedLocked(bool wait) {
    for (HidrawDevice *&device : abandonedDevices) {
        if (device == nullptr || (!wait && !device->finished.load(std::memory_order_acquire))) continue;
        pthread_join(device->writer, nullptr);
        FreeDevice(device);
        device = nullptr;
    }
}

void ReapAbandoned(bool wait) {
    pthread_mutex_lock(&abandonedLock);
    ReapAbandonedLocked(wait);
    pthread_mutex_unlock(&abandonedLock);
}

void Abandon(HidrawDevice *device) {
    pthread_mutex_lock(&abandonedLock);
    HidrawDevice **spot = nullptr;
    for (HidrawDevice *&place : abandonedDevices) {
        if (place == nullptr) {
            spot = &place;
            break;
        }
    }
    if (spot == nullptr) {
        ReapAbandonedLocked(true);  // only when every place is taken: wait for the stuck writes
        spot = &abandonedDevices[0];
    }
    *spot = device;
    pthread_mutex_unlock(&abandonedLock);
}

// An unloaded library must not have a helper return into its unmapped code. A stuck
// write ends within the kernel's USB timeout.
__attribute__((destructor)) void JoinAbandonedWriters() {
    ReapAbandoned(true);
}

void *WriteHelper(void *argument) {
    HidrawDevice *device = static_cast<HidrawDevice *>(argument);
    pthread_mutex_lock(&device->mutex);
    for (;;) {
        while (!device->busy && !device->quit) pthread_cond_wait(&device->wake, &device->mutex);
        if (device->quit) break;
        const uint8_t *report = device->report;
        pthread_mutex_unlock(&device->mutex);

        ssize_t written;
        do {
            written = write(device->fd, report, HID_REPORT_BYTES);
        } while (written < 0 && errno == EINTR);
        if (written < 0 && errno == ENODEV) device->gone.store(1, std::memory_order_relaxed);

        pthread_mutex_lock(&device->mutex);
        device->busy = false;
        device->writeFailed = written != HID_REPORT_BYTES;
        if (device->abandoned) break;
        // Signalled under the mutex: close either sees the write done or abandons it
        // before the slot's events are closed.
        PosixEventSignal(&device->overlapped->event);
    }
    bool abandoned = device->abandoned;
    pthread_mutex_unlock(&device->mutex);
    if (abandoned) {
        close(device->fd);
        device->finished.store(1, std::memory_order_release);
    }
    return nullptr;
}

HidrawDevice *Device(HidHandle handle) {
    return reinterpret_cast<HidrawDevice *>(handle);
}

// Opens the node a path names, under a lock of the given kind, and checks that the
// node still belongs to the device of the path (a node name is reused after unplug).
HidrawDevice *OpenPath(const char *path, int lockKind) {
    char deviceName[HIDRAW_NAME_MAX], node[HIDRAW_NAME_MAX], current[HIDRAW_NAME_MAX];
    if (ParseHidrawPath(path, deviceName, node) != 0) return nullptr;
    char devicePath[FILE_PATH_MAX];
    snprintf(devicePath, sizeof devicePath, "%s/%s", KELPO_HIDRAW_DEV, node);
    int fd = open(devicePath, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    HidrawDevice *device = nullptr;
    if (flock(fd, lockKind | LOCK_NB) != 0) goto fail;
    if (ReadDeviceName(node, current) != 0 || strcmp(current, deviceName) != 0) goto fail;
    device = new (std::nothrow) HidrawDevice();
    if (device == nullptr) goto fail;
    device->fd = fd;
    strcpy(device->node, node);
    return device;
fail:
    close(fd);
    return nullptr;
}

}  // namespace

int HidEnumBegin(HidEnumeration *enumeration) {
    memset(enumeration, 0, sizeof *enumeration);
    DIR *dir = opendir(KELPO_HIDRAW_SYSFS);
    if (dir == nullptr) return errno == ENOENT ? 0 : -1;  // no hidraw support loaded: no devices
    EnumEntry *entries = nullptr;
    size_t count = 0, capacity = 0;
    while (struct dirent *item = readdir(dir)) {
        if (!IsHidrawNodeName(item->d_name) || strlen(item->d_name) >= HIDRAW_NAME_MAX) continue;
        if (count == capacity) {
            size_t grown = capacity ? capacity * 2 : 16;
            EnumEntry *bigger = static_cast<EnumEntry *>(realloc(entries, grown * sizeof *entries));
            if (bigger == nullptr) {
                free(entries);
                closedir(dir);
                return -1;
            }
            entries = bigger;
            capacity = grown;
        }
        EnumEntry *entry = &entries[count++];
        entry->number = (unsigned)strtoul(item->d_name + 6, nullptr, 10);
        strcpy(entry->node, item->d_name);
    }
    closedir(dir);
    if (count > 1) qsort(entries, count, sizeof *entries, CompareEntries);
    for (size_t i = 0; i < count; ++i) MakePath(&entries[i]);
    enumeration->state[0] = (uintptr_t)entries;
    enumeration->state[1] = count;
    return 0;
}

int HidEnumNext(HidEnumeration *enumeration, uint32_t index, uint32_t *pathSize) {
    if (index >= enumeration->state[1]) return 0;
    const EnumEntry *entry = &reinterpret_cast<const EnumEntry *>(enumeration->state[0])[index];
    *pathSize = entry->path[0] ? (uint32_t)strlen(entry->path) + 1 : 0;
    return 1;
}

int HidEnumGetPath(HidEnumeration *enumeration, uint32_t index, char *buffer, uint32_t size) {
    if (index >= enumeration->state[1]) return -1;
    const EnumEntry *entry = &reinterpret_cast<const EnumEntry *>(enumeration->state[0])[index];
    size_t length = strlen(entry->path);
    if (length == 0 || length + 1 > size) return -1;
    memcpy(buffer, entry->path, length + 1);
    return 0;
}

void HidEnumEnd(HidEnumeration *enumeration) {
    free(reinterpret_cast<EnumEntry *>(enumeration->state[0]));
    memset(enumeration, 0, sizeof *enumeration);
}

// The shared lock fails while another open holds the logger exclusively.
HidHandle HidOpenShared(const char *path) {
    return reinterpret_cast<HidHandle>(OpenPath(path, LOCK_SH));
}

// The serial number is the HID device's uniq text, which usbhid fills from the USB
// serial-number string.
int HidGetSerialString(HidHandle handle, uint16_t *buffer) {
    uint16_t vendorId, productId;
    char uniq[UNIQ_MAX];
    if (ReadUevent(Device(handle)->node, &vendorId, &productId, uniq, sizeof uniq) != 0) return -1;
    Utf8ToUtf16(uniq, strlen(uniq), buffer, 256);
    return 0;
}

int HidGetCaps(HidHandle handle, uint16_t *usagePage, uint16_t *usage) {
    char path[FILE_PATH_MAX];
    uint8_t descriptor[DESCRIPTOR_MAX];
    snprintf(path, sizeof path, "%s/%s/device/report_descriptor", KELPO_HIDRAW_SYSFS, Device(handle)->node);
    ssize_t length = ReadFile(path, descriptor, sizeof descriptor);
    if (length < 0) return -1;
    return ParseTopCollection(descriptor, (size_t)length, usagePage, usage);
}

HidHandle HidOpenExclusive(const char *path) {
    ReapAbandoned(false);
    HidrawDevice *device = OpenPath(path, LOCK_EX);
    if (device == nullptr) return 0;
    if (pthread_mutex_init(&device->mutex, nullptr) != 0) goto fail;
    if (pthread_cond_init(&device->wake, nullptr) != 0) {
        pthread_mutex_destroy(&device->mutex);
        goto fail;
    }
    device->hasWriter = true;
    if (pthread_create(&device->writer, nullptr, WriteHelper, device) != 0) {
        close(device->fd);
        FreeDevice(device);
        return 0;
    }
    return reinterpret_cast<HidHandle>(device);
fail:
    close(device->fd);
    delete device;
    return 0;
}

void HidClose(HidHandle handle) {
    HidrawDevice *device = Device(handle);
    if (device == nullptr) return;
    if (!device->hasWriter) {
        close(device->fd);
        FreeDevice(device);
        return;
    }
    // The logger is free for the next open at once, also while a write is stuck.
    flock(device->fd, LOCK_UN);
    pthread_mutex_lock(&device->mutex);
    if (device->busy) {
        device->abandoned = true;
        pthread_mutex_unlock(&device->mutex);
        Abandon(device);
        return;
    }
    device->quit = true;
    pthread_cond_signal(&device->wake);
    pthread_mutex_unlock(&device->mutex);
    pthread_join(device->writer, nullptr);
    close(device->fd);
    FreeDevice(device);
}

int HidStartRead(HidHandle handle, uint8_t *buffer, HidOverlapped *overlapped) {
    (void)overlapped;  // completion is seen by HidWait polling the device itself
    HidrawDevice *device = Device(handle);
    if (device->gone.load(std::memory_order_relaxed)) return -1;
    device->readBuffer = buffer;
    return 0;
}

int HidStartWrite(HidHandle handle, const uint8_t *report, HidOverlapped *overlapped) {
    HidrawDevice *device = Device(handle);
    if (!device->hasWriter || device->gone.load(std::memory_order_relaxed)) return -1;
    pthread_mutex_lock(&device->mutex);
    bool accepted = !device->busy;
    if (accepted) {
        device->report = report;
        device->overlapped = overlapped;
        device->busy = true;
        pthread_cond_signal(&device->wake);
    }
    pthread_mutex_unlock(&device->mutex);
    return accepted ? 0 : -1;
}

// The helper notes the outcome before it signals the completion, under the mutex.
int HidWriteResult(HidHandle handle, HidOverlapped *) {
    HidrawDevice *device = Device(handle);
    pthread_mutex_lock(&device->mutex);
    bool failed = device->writeFailed;
    pthread_mutex_unlock(&device->mutex);
    return failed ? -1 : 0;
}

// The helper signals the completion's eventfd; reading it without blocking is the look.
int HidWriteDone(HidHandle, HidOverlapped *overlapped) {
    return PosixEventConsume(&overlapped->event);
}

int HidWaitWrite(HidHandle, HidOverlapped *overlapped, PlatformEvent *wake) {
    struct pollfd fds[2] = {{PosixEventFd(&overlapped->event), POLLIN, 0}, {PosixEventFd(wake), POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if ((fds[0].revents | fds[1].revents) & POLLNVAL) return -1;
        if (fds[0].revents & POLLIN && PosixEventConsume(&overlapped->event)) return 1;
        if (fds[1].revents & POLLIN && PosixEventConsume(wake)) return 0;
    }
}

// The device vanished (ENODEV, POLLHUP): the read ends without a report and none
// starts again.
static int MarkGone(HidrawDevice *device, HidOverlapped *readOverlapped) {
    device->gone.store(1, std::memory_order_relaxed);
    device->readBuffer = nullptr;
    readOverlapped->transferred = 0;
    return HID_WAIT_GONE;
}

int HidWait(HidHandle handle, HidOverlapped *readOverlapped, HidOverlapped *writeOverlapped, PlatformEvent *stopEvent) {
    HidrawDevice *device = Device(handle);
    for (;;) {
        // The write helper may have seen the device vanish first.
        if (device->readBuffer != nullptr && device->gone.load(std::memory_order_relaxed))
            return MarkGone(device, readOverlapped);
        bool watchDevice = device->readBuffer != nullptr;
        // A negative descriptor is skipped by poll, which keeps the indices fixed.
        struct pollfd fds[3] = {{watchDevice ? device->fd : -1, POLLIN, 0},
                                {writeOverlapped != nullptr ? PosixEventFd(&writeOverlapped->event) : -1, POLLIN, 0},
                                {PosixEventFd(stopEvent), POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (fds[1].revents & POLLNVAL || fds[2].revents & POLLNVAL) return -1;
        int happened = 0;
        if (fds[0].revents & POLLIN) {
            // The report lands behind its ID byte, which stays 0 (no report IDs).
            ssize_t got = read(device->fd, device->readBuffer + 1, HID_PACKET_BYTES);
            if (got > 0) {
                device->readBuffer = nullptr;
                readOverlapped->transferred = (uint32_t)got + 1;
                happened |= HID_WAIT_READ;
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                happened |= MarkGone(device, readOverlapped);
            }
        } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            // A vanished device reports this at once on every poll: stop watching it.
            happened |= MarkGone(device, readOverlapped);
        }
        if (fds[1].revents & POLLIN && PosixEventConsume(&writeOverlapped->event)) happened |= HID_WAIT_WRITE;
        if (fds[2].revents & POLLIN && PosixEventConsume(stopEvent)) happened |= HID_WAIT_STOP;
        if (happened != 0) return happened;
    }
}
