/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * control.cpp --
 *
 *	The control interface (d2xxsim.h) for tests and the d2xxsim Tcl
 *	package: each function takes the emulator's lock and works on the same
 *	instance as the driver functions. Bad positions are ignored (or give an
 *	empty or false result); nothing throws out of here.
 */
#include "d2xxsim.h"

#include <memory>
#include <new>

#include "emulator.h"

using namespace d2xxemu;

namespace {

/*
 * locked --
 *	Takes a fallback value and a body; runs the body on the emulator under
 *	its lock and returns its result, or the fallback when it throws.
 */
template <typename T, typename Body>
T locked(T fallback, Body &&body)
{
    // The mutex is a plain std::mutex held until the body's result is built, so a body must not
    // call another function of this interface or a driver function: it would lock the same mutex
    // again on the same thread.
    std::lock_guard<std::mutex> guard(emulatorLock());
    try {
        // The emulator is fetched inside the try, so a throw from emulator() itself also ends in
        // the fallback.
        return body(emulator());
    } catch (...) {
        return fallback;
    }
}

/*
 * lockedVoid --
 *	Takes a body; runs it on the emulator under its lock.
 */
template <typename Body>
void lockedVoid(Body &&body)
{
    // The 0 only gives locked a result type to return. A body that throws is cut short without any
    // sign to the caller.
    locked(0, [&](Emulator &e) {
        body(e);
        return 0;
    });
}

} // namespace

namespace d2xxsim {

bool configure(const std::string &json, std::string *error)
{
    // Preset because an exception inside the body reaches locked before any reason is written; an
    // ordinary parse or install failure replaces this text.
    std::string reason = "out of memory";
    bool ok = locked(false, [&](Emulator &e) {
        std::vector<DeviceConfig> list;
        // Parsing fills a local list, and installDevices runs only when parseConfig succeeded, so
        // malformed text never touches the running devices.
        return parseConfig(json, &list, &reason) && installDevices(e, list, &reason);
    });
    if (!ok && error != nullptr) {
        *error = reason;
    }
    return ok;
}

void reset()
{
    lockedVoid([](Emulator &e) { resetEmulator(e); });
}

void setTraceCapture(bool on)
{
    lockedVoid([&](Emulator &e) { e.trace.setCapture(on); });
}

std::vector<std::string> trace()
{
    // T is a vector by value, so the caller owns a copy that later driver calls cannot change.
    return locked(std::vector<std::string>(), [](Emulator &e) { return e.trace.lines(); });
}

void clearTrace()
{
    lockedVoid([](Emulator &e) { e.trace.clear(); });
}

uint64_t callCount()
{
    // driverCall raises this counter before it looks for faults, so calls failed by injection
    // count too. Calls of this interface do not.
    return locked(uint64_t(0), [](Emulator &e) { return e.calls; });
}

void failCall(const std::string &function, FT_STATUS status, int count, int skip)
{
    // With count 2 and skip 1, the first matching call passes, the next two return the status and
    // the fourth passes again.
    lockedVoid([&](Emulator &e) { e.faults.addFailure(function, status, count, skip); });
}

void shortRead(uint32_t maxBytes, int count, int skip)
{
    // FT_Read asks for this limit only after the injected-failure, handle and argument checks, so
    // a call rejected by one of them never gets that far.
    lockedVoid([&](Emulator &e) { e.faults.addShortRead(maxBytes, count, skip); });
}

void shortWrite(uint32_t maxBytes, int count, int skip)
{
    // FT_Write takes the smaller of its length and this limit: 10 bytes against a limit of 4 send
    // 4. A limit of 0 skips the channel write, yet the call still returns FT_OK with a count of 0.
    lockedVoid([&](Emulator &e) { e.faults.addShortWrite(maxBytes, count, skip); });
}

void clearFaults()
{
    lockedVoid([](Emulator &e) {
        e.faults.clear();
        // Phantom counts live in the channels rather than in e.faults, so each one has to be
        // zeroed separately. Echo modes are left as they are.
        for (auto &channel : e.channels) {
            channel->setPhantom(0);
        }
    });
}

void setEcho(int position, Echo mode)
{
    lockedVoid([&](Emulator &e) {
        if (Channel *channel = channelAt(e, position)) {
            channel->setEcho(mode);
        }
    });
}

Echo echo(int position)
{
    return locked(Echo::Normal, [&](Emulator &e) {
        Channel *channel = channelAt(e, position);
        // A bad position reads as Normal, so the result alone does not show that the device
        // exists.
        return channel != nullptr ? channel->engine().echo() : Echo::Normal;
    });
}

void setPhantomBytes(int position, uint32_t count)
{
    lockedVoid([&](Emulator &e) {
        if (Channel *channel = channelAt(e, position)) {
            channel->setPhantom(count);
        }
    });
}

Settings settings(int position)
{
    return locked(Settings(), [&](Emulator &e) {
        Channel *channel = channelAt(e, position);
        return channel != nullptr ? channel->settings() : Settings();
    });
}

double sckHz(int position)
{
    return locked(0.0, [&](Emulator &e) {
        Channel *channel = channelAt(e, position);
        return channel != nullptr ? channel->engine().sckHz() : 0.0;
    });
}

Pins pins(int position)
{
    return locked(Pins(), [&](Emulator &e) {
        Pins result;
        if (Channel *channel = channelAt(e, position)) {
            SpiBus &bus = channel->bus();
            result.lowValue = bus.lowValue();
            result.lowDir = bus.lowDirection();
            result.highValue = bus.highValue();
            result.highDir = bus.highDirection();
        }
        return result;
    });
}

void setLowInputs(int position, uint8_t levels)
{
    lockedVoid([&](Emulator &e) {
        if (Channel *channel = channelAt(e, position)) {
            // setInputs takes both bytes at once; the current high levels are passed back so that
            // only the low byte changes.
            channel->setInputs(levels, channel->bus().inputsHigh());
        }
    });
}

void setHighInputs(int position, uint8_t levels)
{
    lockedVoid([&](Emulator &e) {
        if (Channel *channel = channelAt(e, position)) {
            channel->setInputs(channel->bus().inputsLow(), levels);
        }
    });
}

uint64_t clockPicoseconds(int position)
{
    return locked(uint64_t(0), [&](Emulator &e) {
        Channel *channel = channelAt(e, position);
        return channel != nullptr ? ticksToPs(channel->clock()) : uint64_t(0);
    });
}

uint64_t clockMicroseconds(int position)
{
    return locked(uint64_t(0), [&](Emulator &e) {
        Channel *channel = channelAt(e, position);
        return channel != nullptr ? ticksToUs(channel->clock()) : uint64_t(0);
    });
}

void setInputsAt(int position, bool highByte, uint8_t levels, uint64_t microseconds)
{
    lockedVoid([&](Emulator &e) {
        if (Channel *channel = channelAt(e, position)) {
            channel->scheduleInputs(usToTicks(microseconds), highByte, levels);
        }
    });
}

std::vector<uint8_t> deviceMemory(int position, int cs, uint32_t offset, uint32_t length)
{
    return locked(std::vector<uint8_t>(), [&](Emulator &e) {
        std::vector<uint8_t> bytes;
        Channel *channel = channelAt(e, position);
        SpiModel *model = channel != nullptr ? channel->bus().device(cs) : nullptr;
        // Testing the offset first keeps the subtraction from going below zero, and no sum is
        // formed that could wrap. With 256 bytes of memory, offset 250 and length 10, 10 exceeds
        // the 6 bytes left and the result is empty. The check also precedes the resize, so an
        // oversized length allocates nothing.
        if (model != nullptr && offset <= model->memorySize() && length <= model->memorySize() - offset) {
            bytes.resize(length);
            model->readMemory(offset, bytes.data(), length);
        }
        return bytes;
    });
}

std::vector<uint8_t> deviceMemory(int position, int cs)
{
    return locked(std::vector<uint8_t>(), [&](Emulator &e) {
        std::vector<uint8_t> bytes;
        Channel *channel = channelAt(e, position);
        SpiModel *model = channel != nullptr ? channel->bus().device(cs) : nullptr;
        if (model != nullptr) {
            // This copies the whole memory while the lock is held, which can be large for a flash.
            // If the allocation fails, the caller gets an empty vector, the same as for a missing
            // device.
            bytes.resize(model->memorySize());
            model->readMemory(0, bytes.data(), bytes.size());
        }
        return bytes;
    });
}

bool setDeviceMemory(int position, int cs, uint32_t offset, const std::vector<uint8_t> &data)
{
    return locked(false, [&](Emulator &e) {
        Channel *channel = channelAt(e, position);
        SpiModel *model = channel != nullptr ? channel->bus().device(cs) : nullptr;
        // No range check is made here; the model's writeMemory decides, and its answer is the
        // result.
        return model != nullptr && model->writeMemory(offset, data.data(), data.size());
    });
}

int deviceCount()
{
    return locked(0, [](Emulator &e) { return static_cast<int>(e.channels.size()); });
}

bool injectAnswer(int position, const std::vector<uint8_t> &bytes)
{
    return locked(false, [&](Emulator &e) {
        Channel *channel = channelAt(e, position);
        if (channel == nullptr) {
            return false;
        }
        channel->inject(bytes.data(), bytes.size());
        return true;
    });
}

bool setVcd(const std::string &path, std::string *error)
{
    std::string reason;
    bool ok = locked(false, [&](Emulator &e) { return startVcd(e, path, &reason); });
    // An empty reason after a failure is reported as memory exhaustion, since a throw can end the
    // body before startVcd sets any text.
    if (!ok && error != nullptr) {
        *error = reason.empty() ? "out of memory" : reason;
    }
    return ok;
}

void setFastPath(bool on)
{
    lockedVoid([&](Emulator &e) {
        // The flag is stored as well as passed to the present channels, because powerCycle reads
        // it when it sets up a replacement.
        e.fastPath = on;
        for (auto &channel : e.channels) {
            channel->bus().setFastPath(on);
        }
    });
}

} // namespace d2xxsim

namespace d2xxsim {

bool powerCycle(int position)
{
    return locked(false, [&](Emulator &e) {
        Channel *old = channelAt(e, position);
        if (old == nullptr) {
            return false;
        }
        // The replacement is built completely before the old channel is touched, so a failed build
        // leaves the device and its handles as they were.
        auto fresh = std::make_unique<Channel>(position, old->config());
        std::string reason;
        if (!fresh->build(&reason)) {
            return false;
        }
        // Handle entries point at the Channel object, so they must be closed before the assignment
        // below destroys it.
        closeChannel(e, *old);
        // The waveform writer and the fast-path setting belong to the emulator, not to the
        // device's configuration, so the new bus has to be given both.
        fresh->bus().setVcd(e.vcd.active() ? &e.vcd : nullptr);
        fresh->bus().setFastPath(e.fastPath);
        // This destroys the old channel, and old must not be used afterwards. The slot is reused,
        // so the list positions of all devices stay the same.
        e.channels[static_cast<size_t>(position)] = std::move(fresh);
        return true;
    });
}

} // namespace d2xxsim
