/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * driver.cpp --
 *
 *	The sixteen driver functions of the stand-in libftd2xx.so. Each call
 *	is counted, may be failed by an injected fault (then it does nothing
 *	else), runs on the emulator under its lock and leaves one trace line.
 *	A call on a channel moves the channel's modeled clock: by the host's
 *	own time since the previous call returned, then by what the call
 *	costs; its trace line carries the time at its start ("t=", in us).
 *	No exception and no bad argument leaves a function other than as a
 *	status.
 */
#ifndef D2XX_DRIVER_SIDE
#define D2XX_DRIVER_SIDE
#endif
#include "d2xx.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

#include "emulator.h"

using namespace d2xxemu;

namespace {

/* Version reported by FT_GetLibraryVersion: 1.0.0. */
constexpr uint32_t kLibraryVersion = 0x00010000u;

/* Named numbers of a trace line, held in place: a driver call costs no
 * allocation for its trace when none is written. */
class Fields {
public:
    using Field = std::pair<const char *, long long>;
    Fields() = default;
    Fields(std::initializer_list<Field> fields)
    {
        for (const Field &field : fields) {
            push_back(field);
        }
    }
    void push_back(const Field &field)
    {
        if (count_ < kMost) {
            fields_[count_++] = field;
        }
    }
    const Field *begin() const { return fields_; }
    const Field *end() const { return fields_ + count_; }

private:
    static constexpr size_t kMost = 6;
    Field fields_[kMost];
    size_t count_ = 0;
};

/* What one call leaves in the trace besides its name and status. */
struct CallLog {
    int dev = INT_MIN; /* list position; INT_MIN: not a device call */
    long long t = -1;  /* modeled time at the start, us; -1: none */
    Fields args;
    Fields results;
    const uint8_t *data = nullptr;
    size_t dataCount = 0;
    bool hasData = false;
};

/*
 * emitLine --
 *	Takes the emulator, a function name, its log and status; writes the
 *	trace line (results only for a successful call).
 */
void emitLine(Emulator &e, const char *name, const CallLog &log, FT_STATUS status)
{
    if (!e.trace.active()) {
        return;
    }
    TraceLine line(name);
    if (log.dev != INT_MIN) {
        line.field("dev", log.dev);
    }
    line.field("status", status);
    if (log.t >= 0) {
        line.field("t", log.t);
    }
    for (const auto &arg : log.args) {
        line.field(arg.first, arg.second);
    }
    if (status == FT_OK) {
        for (const auto &result : log.results) {
            line.field(result.first, result.second);
        }
    }
    if (log.hasData) {
        line.hex("data", log.data, status == FT_OK ? log.dataCount : 0);
    }
    e.trace.emit(line);
}

/*
 * driverCall --
 *	Takes a function name, the handle it works on (or null with
 *	needsHandle false), and its body; runs the call as described at the
 *	top of this file and returns its status.
 */
template <typename Body>
FT_STATUS driverCall(const char *name, bool needsHandle, DeviceHandle handle, CallLog &log, Body &&body)
{
    std::lock_guard<std::mutex> guard(emulatorLock());
    try {
        Emulator &e = emulator();
        e.calls++;
        Channel *channel = nullptr;
        if (needsHandle) {
            channel = channelOf(e, handle);
            log.dev = channel != nullptr ? channel->position() : -1;
        }
        /* FT_Open names its channel by position. */
        Channel *clocked = needsHandle ? channel : log.dev != INT_MIN ? channelAt(e, log.dev) : nullptr;
        if (clocked != nullptr) {
            log.t = static_cast<long long>(ticksToUs(clocked->enterCall()));
        }
        FT_STATUS status = FT_OK;
        if (!e.faults.failing(name, &status)) {
            if (needsHandle && channel == nullptr) {
                status = FT_INVALID_HANDLE;
            } else {
                status = body(e, channel);
            }
        }
        emitLine(e, name, log, status);
        if (clocked != nullptr) {
            clocked->leaveCall();
        }
        return status;
    } catch (const std::bad_alloc &) {
        return FT_INSUFFICIENT_RESOURCES;
    } catch (...) {
        return FT_OTHER_ERROR;
    }
}

/*
 * settingCall --
 *	Takes a function name, the handle it works on, the arguments to trace
 *	and a change to make on the handle's channel; runs it as driverCall
 *	does and returns the status (FT_OK once the change is made).
 */
template <typename Change>
FT_STATUS settingCall(const char *name, DeviceHandle handle, Fields args, Change &&change)
{
    CallLog log;
    log.args = args;
    return driverCall(name, true, handle, log, [&](Emulator &, Channel *channel) -> FT_STATUS {
        channel->chargeTransfer();
        change(*channel);
        return FT_OK;
    });
}

/*
 * copyText --
 *	Takes a destination of a given size and a text; copies the text,
 *	cut to fit, NUL-terminated.
 */
void copyText(char *out, size_t size, const std::string &text)
{
    size_t n = std::min(size - 1, text.size());
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

} // namespace

/* The driver functions are the library's interface: visible by default,
 * against the hidden default of everything else. */
#pragma GCC visibility push(default)
extern "C" {

FT_STATUS FT_GetLibraryVersion(uint32_t *version)
{
    CallLog log;
    return driverCall("FT_GetLibraryVersion", false, nullptr, log, [&](Emulator &, Channel *) -> FT_STATUS {
        if (version == nullptr) {
            return FT_INVALID_PARAMETER;
        }
        *version = kLibraryVersion;
        log.results.push_back({"version", kLibraryVersion});
        return FT_OK;
    });
}

FT_STATUS FT_CreateDeviceInfoList(uint32_t *count)
{
    CallLog log;
    return driverCall("FT_CreateDeviceInfoList", false, nullptr, log, [&](Emulator &e, Channel *) -> FT_STATUS {
        if (count == nullptr) {
            return FT_INVALID_PARAMETER;
        }
        *count = static_cast<uint32_t>(e.channels.size());
        log.results.push_back({"count", *count});
        return FT_OK;
    });
}

FT_STATUS FT_GetDeviceInfoList(DeviceInfoNode *list, uint32_t *count)
{
    CallLog log;
    return driverCall("FT_GetDeviceInfoList", false, nullptr, log, [&](Emulator &e, Channel *) -> FT_STATUS {
        if (count == nullptr || (list == nullptr && *count > 0)) {
            return FT_INVALID_PARAMETER;
        }
        uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(e.channels.size()));
        for (uint32_t i = 0; i < n; i++) {
            Channel &channel = *e.channels[i];
            DeviceInfoNode node;
            std::memset(&node, 0, sizeof node);
            node.flags = channel.flags();
            node.deviceType = channel.config().type;
            node.vendorProductId = channel.config().id;
            node.locationId = channel.config().locid;
            copyText(node.serialNumber, sizeof node.serialNumber, channel.config().serial);
            copyText(node.description, sizeof node.description, channel.config().description);
            node.driverHandle = nullptr;
            for (const auto &entry : e.handles) {
                if (entry.second == &channel) {
                    node.driverHandle = reinterpret_cast<DeviceHandle>(entry.first);
                }
            }
            list[i] = node;
        }
        *count = n;
        log.results.push_back({"count", n});
        return FT_OK;
    });
}

FT_STATUS FT_Open(int position, DeviceHandle *handle)
{
    CallLog log;
    log.dev = position;
    return driverCall("FT_Open", false, nullptr, log, [&](Emulator &e, Channel *) -> FT_STATUS {
        if (handle == nullptr) {
            return FT_INVALID_PARAMETER;
        }
        Channel *channel = channelAt(e, position);
        if (channel == nullptr) {
            return FT_DEVICE_NOT_FOUND;
        }
        if (channel->isOpen() || channel->openElsewhere()) {
            return FT_DEVICE_NOT_OPENED;
        }
        channel->chargeTransfer();
        std::string problem;
        DeviceHandle opened = openChannel(e, *channel, &problem);
        if (opened == nullptr) {
            if (!problem.empty()) {
                std::fprintf(stderr, "d2xxsim: devices[%d]: %s\n", position, problem.c_str());
            }
            return FT_DEVICE_NOT_OPENED;
        }
        *handle = opened;
        return FT_OK;
    });
}

FT_STATUS FT_Close(DeviceHandle handle)
{
    CallLog log;
    return driverCall("FT_Close", true, handle, log, [&](Emulator &e, Channel *channel) -> FT_STATUS {
        channel->chargeTransfer();
        closeChannel(e, *channel);
        return FT_OK;
    });
}

FT_STATUS FT_ResetDevice(DeviceHandle handle)
{
    return settingCall("FT_ResetDevice", handle, {}, [&](Channel &channel) { channel.resetDevice(); });
}

FT_STATUS FT_Purge(DeviceHandle handle, uint32_t mask)
{
    return settingCall("FT_Purge", handle, {{"mask", mask}}, [&](Channel &channel) { channel.purge(mask); });
}

FT_STATUS FT_SetUSBParameters(DeviceHandle handle, uint32_t inSize, uint32_t outSize)
{
    return settingCall("FT_SetUSBParameters", handle, {{"in", inSize}, {"out", outSize}},
                       [&](Channel &channel) { channel.setUsbParameters(inSize, outSize); });
}

FT_STATUS FT_SetChars(DeviceHandle handle, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                      uint8_t errorEnable)
{
    return settingCall(
        "FT_SetChars", handle,
        {{"event", eventChar}, {"eventenable", eventEnable}, {"error", errorChar}, {"errorenable", errorEnable}},
        [&](Channel &channel) { channel.setChars(eventChar, eventEnable, errorChar, errorEnable); });
}

FT_STATUS FT_SetTimeouts(DeviceHandle handle, uint32_t readMs, uint32_t writeMs)
{
    return settingCall("FT_SetTimeouts", handle, {{"read", readMs}, {"write", writeMs}},
                       [&](Channel &channel) { channel.setTimeouts(readMs, writeMs); });
}

FT_STATUS FT_SetLatencyTimer(DeviceHandle handle, uint8_t latency)
{
    return settingCall("FT_SetLatencyTimer", handle, {{"latency", latency}},
                       [&](Channel &channel) { channel.setLatency(latency); });
}

FT_STATUS FT_SetBitMode(DeviceHandle handle, uint8_t mask, uint8_t mode)
{
    return settingCall("FT_SetBitMode", handle, {{"mask", mask}, {"mode", mode}},
                       [&](Channel &channel) { channel.setBitMode(mask, mode); });
}

FT_STATUS FT_GetQueueStatus(DeviceHandle handle, uint32_t *count)
{
    CallLog log;
    return driverCall("FT_GetQueueStatus", true, handle, log, [&](Emulator &, Channel *channel) -> FT_STATUS {
        if (count == nullptr) {
            return FT_INVALID_PARAMETER;
        }
        *count = channel->queueStatus();
        log.results.push_back({"count", *count});
        return FT_OK;
    });
}

FT_STATUS FT_Read(DeviceHandle handle, void *buffer, uint32_t length, uint32_t *count)
{
    CallLog log;
    log.args = {{"want", length}};
    log.hasData = true;
    return driverCall("FT_Read", true, handle, log, [&](Emulator &e, Channel *channel) -> FT_STATUS {
        if (count == nullptr || (buffer == nullptr && length > 0)) {
            return FT_INVALID_PARAMETER;
        }
        uint8_t *bytes = static_cast<uint8_t *>(buffer);
        *count = channel->read(bytes, length, e.faults.readLimit());
        log.data = bytes;
        log.dataCount = *count;
        return FT_OK;
    });
}

FT_STATUS FT_Write(DeviceHandle handle, const void *buffer, uint32_t length, uint32_t *count)
{
    CallLog log;
    log.hasData = true;
    return driverCall("FT_Write", true, handle, log, [&](Emulator &e, Channel *channel) -> FT_STATUS {
        if (count == nullptr || (buffer == nullptr && length > 0)) {
            return FT_INVALID_PARAMETER;
        }
        const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
        uint32_t limit = std::min(length, e.faults.writeLimit());
        *count = limit > 0 ? channel->write(bytes, limit) : 0;
        log.data = bytes;
        log.dataCount = *count;
        e.vcd.flush();
        return FT_OK;
    });
}

FT_STATUS FT_GetDeviceInfo(DeviceHandle handle, uint32_t *deviceType, uint32_t *id, char *serialNumber,
                           char *description, void *reserved)
{
    (void)reserved;
    CallLog log;
    return driverCall("FT_GetDeviceInfo", true, handle, log, [&](Emulator &, Channel *channel) -> FT_STATUS {
        const DeviceConfig &config = channel->config();
        if (deviceType != nullptr) *deviceType = config.type;
        if (id != nullptr) *id = config.id;
        if (serialNumber != nullptr) copyText(serialNumber, 16, config.serial);
        if (description != nullptr) copyText(description, 64, config.description);
        log.results.push_back({"type", config.type});
        return FT_OK;
    });
}

} /* extern "C" */
#pragma GCC visibility pop
