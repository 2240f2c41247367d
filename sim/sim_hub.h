// sim_hub.h - the simulator's virtual USB bus: the plugged loggers, the handles open on
// them and the one thread that does their timed work. The simulated HID backend and
// the KELPOSIM_ control functions both meet here; every method may be called from any
// thread. No method blocks on anything but the hub's own lock.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/hid_platform.h"
#include "sim/logger_model.h"

namespace kelposim {

// The byte of a read's control block that says its device was unplugged while the
// read was pending (1) rather than that a report arrived (0).
constexpr int kReadGoneMark = 3;

constexpr int kMaxPlugged = 64;
constexpr size_t kReceivedKept = 4096;  // output reports kept for TakeReceived

class Hub {
public:
    // The hub of the process, created at first use with the one logger a fresh
    // simulator holds (0x0C41, serial 0x12345678, with background traffic).
    static Hub &Instance();
    // Stops and joins the timer thread for good; later timed work does not happen.
    static void ShutDown();

    // Control side (KELPOSIM_ functions); results as documented there.
    int32_t Reset();
    int32_t Plug(uint16_t productId, uint32_t serialNumber, bool backgroundTraffic);
    int32_t PlugRaw(const char *path, const char *serialText, uint16_t usagePage, uint16_t usage);
    int32_t Unplug(int32_t id);
    int32_t SetOpenable(int32_t id, bool openable);
    int32_t SetAnswer(int32_t id, int32_t mode, uint32_t value);
    int32_t Inject(int32_t id, const uint8_t *packet, uint32_t length);
    int32_t TakeReceived(int32_t id, uint8_t *report, uint64_t *arrivalNs);
    int32_t StallWrites(int32_t id, bool stall);
    int32_t FailWrites(int32_t id, uint32_t count);
    int32_t FailWriteCompletions(int32_t id, uint32_t count);
    int32_t Receive(int32_t id, uint8_t port, const uint8_t *records, uint32_t count);
    int32_t TakeTransmitted(int32_t id, uint8_t port, uint8_t *records, uint32_t maxCount);
    int32_t SetWired(int32_t id, bool wired);
    int32_t SetClockError(int32_t id, int32_t ratePpb, int64_t offsetNs);
    int32_t SetBackgroundTraffic(int32_t id, bool on);
    int32_t SetWireTiming(int32_t id, bool on);

    // HID side, with the meaning of the HID operations of hid_platform.h.
    std::vector<std::string> PresentPaths();
    HidHandle OpenShared(const char *path);
    HidHandle OpenExclusive(const char *path);
    void Close(HidHandle handle);
    int GetSerialString(HidHandle handle, uint16_t *buffer);
    int GetCaps(HidHandle handle, uint16_t *usagePage, uint16_t *usage);
    int StartRead(HidHandle handle, uint8_t *buffer, HidOverlapped *overlapped);
    int StartWrite(HidHandle handle, const uint8_t *report, HidOverlapped *overlapped);
    int WriteResult(HidOverlapped *overlapped);
    // 1 when the write on overlapped has completed (the mark is consumed), else 0;
    // *signalled tells whether its event was signalled too.
    int TakeWriteCompletion(HidOverlapped *overlapped, bool *signalled);

private:
    struct Received {
        std::array<uint8_t, HID_REPORT_BYTES> report;
        uint64_t arrivalNs;
    };

    struct Device {
        Device(uint16_t productId, uint32_t serialNumber) : model(productId, serialNumber) {}
        std::string path;
        bool serialReadable = true;
        std::string serialText;
        uint32_t serialTextOf = 0;  // the model's serial number the text was made for
        uint16_t usagePage = 0xFF00;
        uint16_t usage = 1;
        LoggerModel model;
        bool backgroundTraffic = false;  // while open exclusively
        bool plugged = true;
        bool openable = true;
        int sharedOpens = 0;
        HidHandle exclusive = 0;
        // Input reports wait here while the device is open exclusively.
        std::deque<Packet> input;
        uint8_t *readBuffer = nullptr;  // the pending read, when there is one
        HidOverlapped *readOverlapped = nullptr;
        bool stalled = false;
        std::vector<HidOverlapped *> stalledWrites;
        // Wire timing: writes of frames whose completion waits until the bus has sent the
        // frames before them (the logger holds one report's frames while it sends),
        // with that time, in order.
        std::deque<std::pair<uint64_t, HidOverlapped *>> heldWrites;
        uint32_t failWrites = 0;
        uint32_t failCompletions = 0;
        std::deque<Received> received;
        uint64_t nextTimeNs = UINT64_MAX;
    };

    struct Handle {
        std::shared_ptr<Device> device;
        bool exclusive;
    };

    Hub();
    int32_t AddDevice(std::shared_ptr<Device> device);
    Device *Find(int32_t id);
    std::shared_ptr<Device> FindPlugged(const char *path);
    Handle *FindHandle(HidHandle handle);
    HidHandle NewHandle(const std::shared_ptr<Device> &device, bool exclusive);
    void UnplugDevice(Device &device);
    void Deliver(Device &device, std::vector<Packet> &packets);
    void ServeRead(Device &device);
    void Reschedule(Device &device, uint64_t nextTimeNs);
    void CompleteHeldWrites(Device &device, uint64_t nowNs);
    void JoinIdleTimer();
    void TimerLoop(uint64_t generation);

    std::mutex mutex_;
    std::map<int32_t, std::shared_ptr<Device>> devices_;  // by id, which is plug order
    std::map<HidHandle, Handle> handles_;
    int32_t nextId_ = 0;
    uint32_t nextPathNumber_ = 1;
    HidHandle nextHandle_ = 1;

    // The timer thread runs only while some plugged device has timed work planned, so a
    // quiet simulator has no thread of its own. A retired thread's generation is stale.
    std::condition_variable timerWake_;
    std::thread timer_;
    bool timerRunning_ = false;
    uint64_t timerGeneration_ = 0;
    std::atomic<bool> shutDown_{false};
};

// Nanoseconds of the monotonic clock (CLOCK_MONOTONIC, std::chrono::steady_clock).
uint64_t MonotonicNs();

// Marks a started write complete (sim_hub.cpp); signal: its event is signalled too.
void CompleteWrite(HidOverlapped *overlapped, bool signal);

}  // namespace kelposim
