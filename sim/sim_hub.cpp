// sim_hub.cpp - the virtual USB bus of the simulator build: plugging and unplugging
// loggers, handles with the sharing rules of Windows HID, transfers completed through
// the slot's events. Its timer thread for delayed answers and background traffic is in
// sim_hub_timer.cpp.
#include "sim/sim_hub.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelposim {

namespace {

std::atomic<Hub *> createdHub{nullptr};

// Joins the timer thread when the library is unloaded or the process exits. The hub
// itself is never destroyed: a slot thread left running may still call into it.
struct TimerJoiner {
    ~TimerJoiner() { Hub::ShutDown(); }
} timerJoiner;

std::string Hex8(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

uint32_t ParseHex(const std::string &text) {
    unsigned long long value = std::strtoull(text.c_str(), nullptr, 16);
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)value;
}

}  // namespace

uint64_t MonotonicNs() {
    using namespace std::chrono;
    return (uint64_t)duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

Hub::Hub() = default;

Hub &Hub::Instance() {
    static Hub *hub = [] {
        Hub *fresh = new Hub();
        fresh->Plug(0x0C41, 0x12345678, true);
        createdHub.store(fresh);
        return fresh;
    }();
    return *hub;
}

void Hub::ShutDown() {
    Hub *hub = createdHub.load();
    if (hub == nullptr) return;
    // When a Windows process ends, its other threads are gone before the DLL is
    // unloaded, and one of them may have died holding the lock: wait for it a while only.
    bool locked = false;
    for (int i = 0; i < 200 && !(locked = hub->mutex_.try_lock()); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    hub->shutDown_ = true;
    std::thread ending = std::move(hub->timer_);
    hub->timerWake_.notify_all();
    if (locked) hub->mutex_.unlock();
    if (ending.joinable()) ending.join();
}

// ---- devices ------------------------------------------------------------------------

int32_t Hub::AddDevice(std::shared_ptr<Device> device) {
    int plugged = 0;
    for (auto &entry : devices_) plugged += entry.second->plugged ? 1 : 0;
    if (plugged >= kMaxPlugged) return -1;
    int32_t id = nextId_++;
    devices_[id] = std::move(device);
    return id;
}

Hub::Device *Hub::Find(int32_t id) {
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Hub::Device> Hub::FindPlugged(const char *path) {
    if (path == nullptr) return nullptr;
    for (auto &entry : devices_) {
        if (entry.second->plugged && entry.second->path == path) return entry.second;
    }
    return nullptr;
}

int32_t Hub::Plug(uint16_t productId, uint32_t serialNumber, bool backgroundTraffic) {
    auto device = std::make_shared<Device>(productId, serialNumber);
    device->serialText = Hex8(serialNumber);
    device->serialTextOf = serialNumber;
    device->backgroundTraffic = backgroundTraffic;
    std::lock_guard<std::mutex> lock(mutex_);
    char path[96];
    std::snprintf(path, sizeof path, "\\\\?\\hid#vid_6e3d&pid_%04x#sim&%u#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                  productId, nextPathNumber_++);
    device->path = path;
    return AddDevice(std::move(device));
}

int32_t Hub::PlugRaw(const char *path, const char *serialText, uint16_t usagePage, uint16_t usage) {
    if (path == nullptr) return -1;
    std::string fullPath = path;
    uint16_t productId = fullPath.size() >= 25 ? (uint16_t)ParseHex(fullPath.substr(21, 4)) : 0;
    std::string text = serialText != nullptr ? serialText : "";
    auto device = std::make_shared<Device>(productId, ParseHex(text));
    device->path = fullPath;
    device->serialReadable = serialText != nullptr;
    device->serialText = text;
    device->serialTextOf = device->model.SerialNumber();
    device->usagePage = usagePage;
    device->usage = usage;
    std::lock_guard<std::mutex> lock(mutex_);
    return AddDevice(std::move(device));
}

// The state of a started write, kept in the backend's part of its control block until
// the next write on it starts; read and written under the hub's lock. Byte 0: it
// failed; byte 1: it has completed and nobody has looked yet; byte 2: its event was
// signalled (only a completion after the start signals: one within it is seen by
// looking, and spares the writer an event round trip, which under Wine goes through
// the Wine server).
void MarkWrite(HidOverlapped *overlapped, bool failed) {
    overlapped->storage[0] = failed ? 1 : 0;
    overlapped->storage[1] = 0;
    overlapped->storage[2] = 0;
}

void CompleteWrite(HidOverlapped *overlapped, bool signal) {
    overlapped->storage[1] = 1;
    if (!signal) return;
    overlapped->storage[2] = 1;
    PlatformEventSet(&overlapped->event);
}

// What a pulled cable does: the pending read and any held-back write complete (the
// read with nothing in its buffer, the write with an error), and the device takes no
// further transfer.
void Hub::UnplugDevice(Device &device) {
    device.plugged = false;
    device.nextTimeNs = UINT64_MAX;
    device.input.clear();
    if (device.readOverlapped != nullptr) {
        HidOverlapped *read = device.readOverlapped;
        device.readOverlapped = nullptr;
        device.readBuffer = nullptr;
        read->transferred = 0;
        read->storage[kReadGoneMark] = 1;  // hid_sim.cpp reports the device gone
        PlatformEventSet(&read->event);
    }
    for (HidOverlapped *write : device.stalledWrites) {
        MarkWrite(write, true);
        CompleteWrite(write, true);
    }
    device.stalledWrites.clear();
    for (auto &held : device.heldWrites) {
        MarkWrite(held.second, true);
        CompleteWrite(held.second, true);
    }
    device.heldWrites.clear();
}

int32_t Hub::Reset() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto &entry : devices_) {
        if (entry.second->plugged) UnplugDevice(*entry.second);
    }
    devices_.clear();  // open handles keep their device and fail as unplugged
    lock.unlock();
    JoinIdleTimer();
    return 0;
}

int32_t Hub::Unplug(int32_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    Device *device = Find(id);
    if (device == nullptr || !device->plugged) return -1;
    UnplugDevice(*device);
    lock.unlock();
    JoinIdleTimer();
    return 0;
}

int32_t Hub::Inject(int32_t id, const uint8_t *packet, uint32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device *device = Find(id);
    if (device == nullptr || !device->plugged || length > HID_PACKET_BYTES) return -1;
    std::vector<Packet> packets(1, Packet{});
    if (length != 0) std::memcpy(packets[0].data(), packet, length);
    Deliver(*device, packets);
    return 0;
}

int32_t Hub::TakeReceived(int32_t id, uint8_t *report, uint64_t *arrivalNs) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device *device = Find(id);
    if (device == nullptr) return -1;
    if (device->received.empty()) return 0;
    const Received &oldest = device->received.front();
    std::memcpy(report, oldest.report.data(), HID_REPORT_BYTES);
    if (arrivalNs != nullptr) *arrivalNs = oldest.arrivalNs;
    device->received.pop_front();
    return 1;
}

int32_t Hub::Receive(int32_t id, uint8_t port, const uint8_t *records, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device *device = Find(id);
    if (device == nullptr || !device->plugged) return -1;
    std::vector<Packet> packets;
    if (!device->model.Receive(port, records, count, packets)) return -1;
    Deliver(*device, packets);
    return 0;
}

int32_t Hub::TakeTransmitted(int32_t id, uint8_t port, uint8_t *records, uint32_t maxCount) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device *device = Find(id);
    if (device == nullptr) return -1;
    return device->model.TakeTransmitted(port, records, maxCount);
}

// ---- handles and transfers ------------------------------------------------------------

std::vector<std::string> Hub::PresentPaths() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> paths;
    for (auto &entry : devices_) {
        if (entry.second->plugged) paths.push_back(entry.second->path);
    }
    return paths;
}

Hub::Handle *Hub::FindHandle(HidHandle handle) {
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : &it->second;
}

HidHandle Hub::NewHandle(const std::shared_ptr<Device> &device, bool exclusive) {
    HidHandle handle = nextHandle_++;
    handles_[handle] = Handle{device, exclusive};
    return handle;
}

HidHandle Hub::OpenShared(const char *path) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Device> device = FindPlugged(path);
    if (device == nullptr || !device->openable || device->exclusive != 0) return 0;
    device->sharedOpens++;
    return NewHandle(device, false);
}

HidHandle Hub::OpenExclusive(const char *path) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Device> device = FindPlugged(path);
    if (device == nullptr || !device->openable || device->exclusive != 0 || device->sharedOpens > 0) return 0;
    device->exclusive = NewHandle(device, true);
    device->input.clear();
    if (device->backgroundTraffic) {
        uint64_t now = MonotonicNs();
        std::vector<Packet> packets;
        device->model.SetBackgroundTraffic(true, now);
        uint64_t next = device->model.OnTime(now, packets);
        Deliver(*device, packets);
        Reschedule(*device, next);
    }
    return device->exclusive;
}

void Hub::Close(HidHandle handle) {
    if (handle == 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return;
    bool exclusive = it->second.exclusive;
    Device &device = *it->second.device;
    if (it->second.exclusive) {
        // Transfers still pending on the handle end here, unsignalled: their records
        // belong to the caller again.
        device.exclusive = 0;
        device.readOverlapped = nullptr;
        device.readBuffer = nullptr;
        device.stalledWrites.clear();
        device.heldWrites.clear();
        device.input.clear();
        if (device.backgroundTraffic && device.plugged) {
            uint64_t now = MonotonicNs();
            std::vector<Packet> unheard;
            device.model.SetBackgroundTraffic(false, now);
            Reschedule(device, device.model.OnTime(now, unheard));
        }
    } else {
        device.sharedOpens--;
    }
    handles_.erase(it);
    lock.unlock();
    if (exclusive) JoinIdleTimer();
}

int Hub::GetSerialString(HidHandle handle, uint16_t *buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    Handle *open = FindHandle(handle);
    if (open == nullptr || !open->device->plugged) return -1;
    Device &device = *open->device;
    if (device.model.SerialNumber() != device.serialTextOf) {
        // The logger was given a new serial number: its string follows.
        device.serialTextOf = device.model.SerialNumber();
        device.serialText = Hex8(device.serialTextOf);
        device.serialReadable = true;
    }
    if (!device.serialReadable) return -1;
    size_t n = std::min<size_t>(device.serialText.size(), 255);
    for (size_t i = 0; i < n; i++) buffer[i] = (uint8_t)device.serialText[i];
    buffer[n] = 0;
    return 0;
}

int Hub::GetCaps(HidHandle handle, uint16_t *usagePage, uint16_t *usage) {
    std::lock_guard<std::mutex> lock(mutex_);
    Handle *open = FindHandle(handle);
    if (open == nullptr || !open->device->plugged) return -1;
    *usagePage = open->device->usagePage;
    *usage = open->device->usage;
    return 0;
}

void Hub::ServeRead(Device &device) {
    if (device.readOverlapped == nullptr || device.input.empty()) return;
    device.readBuffer[0] = 0;
    std::memcpy(device.readBuffer + 1, device.input.front().data(), HID_PACKET_BYTES);
    device.input.pop_front();
    HidOverlapped *read = device.readOverlapped;
    read->transferred = HID_REPORT_BYTES;
    read->storage[kReadGoneMark] = 0;
    device.readOverlapped = nullptr;
    device.readBuffer = nullptr;
    PlatformEventSet(&read->event);
}

// Input reports reach only a handle that holds the device open exclusively; with none
// open, what the device sends is lost, as on a real bus.
void Hub::Deliver(Device &device, std::vector<Packet> &packets) {
    if (!device.plugged || device.exclusive == 0) return;
    for (const Packet &packet : packets) device.input.push_back(packet);
    ServeRead(device);
}

int Hub::StartRead(HidHandle handle, uint8_t *buffer, HidOverlapped *overlapped) {
    std::lock_guard<std::mutex> lock(mutex_);
    Handle *open = FindHandle(handle);
    if (open == nullptr || !open->exclusive || !open->device->plugged) return -1;
    Device &device = *open->device;
    if (device.readOverlapped != nullptr) return -1;  // one read at a time
    device.readBuffer = buffer;
    device.readOverlapped = overlapped;
    ServeRead(device);
    return 0;
}

int Hub::StartWrite(HidHandle handle, const uint8_t *report, HidOverlapped *overlapped) {
    // The arrival is when the write starts, not when the hub's lock, which every
    // logger shares, comes free.
    uint64_t now = MonotonicNs();
    std::lock_guard<std::mutex> lock(mutex_);
    Handle *open = FindHandle(handle);
    if (open == nullptr || !open->exclusive || !open->device->plugged) return -1;
    Device &device = *open->device;
    if (device.failWrites > 0) {
        device.failWrites--;
        return -1;
    }
    if (device.failCompletions > 0) {
        // Under way, and then the transfer fails: the logger never gets the report.
        device.failCompletions--;
        MarkWrite(overlapped, true);
        if (device.stalled) device.stalledWrites.push_back(overlapped);
        else CompleteWrite(overlapped, false);
        return 0;
    }
    MarkWrite(overlapped, false);
    Received arrived;
    std::memcpy(arrived.report.data(), report, HID_REPORT_BYTES);
    arrived.arrivalNs = now;
    device.received.push_back(arrived);
    if (device.received.size() > kReceivedKept) device.received.pop_front();

    // The logger takes the report at once; a stall only holds back its completion, and
    // so does, under wire timing, a bus still busy with the frames of earlier reports.
    uint64_t wireFree = device.model.WireFreeNs();
    bool frames = report[1] == kKindData && report[4] == 0 && report[3] <= 1;
    std::vector<Packet> packets;
    device.model.OnOutputReport(report, HID_REPORT_BYTES, now, packets);
    if (device.stalled) device.stalledWrites.push_back(overlapped);
    else if (frames && device.model.WireTiming() && wireFree > now) device.heldWrites.push_back({wireFree, overlapped});
    else CompleteWrite(overlapped, false);
    uint64_t next = device.model.OnTime(now, packets);
    Deliver(device, packets);
    Reschedule(device, next);
    return 0;
}

// Asked only once the write is known complete, which took the lock after the outcome
// was stored: the lock is not needed again (one acquisition less per report on a lock
// that every simulated logger shares).
int Hub::WriteResult(HidOverlapped *overlapped) {
    return overlapped->storage[0] != 0 ? -1 : 0;
}

int Hub::TakeWriteCompletion(HidOverlapped *overlapped, bool *signalled) {
    std::lock_guard<std::mutex> lock(mutex_);
    *signalled = overlapped->storage[2] != 0;
    int done = overlapped->storage[1];
    overlapped->storage[1] = 0;
    overlapped->storage[2] = 0;
    return done;
}

}  // namespace kelposim
