/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * emulator.cpp --
 *
 *	Set-up and replacement of the emulator's device list, handles and
 *	waveform, and the end of the waveform when the process ends.
 */
#include "emulator.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace d2xxemu {

/* The instance once made (never destroyed: driver calls made from other
 * destructors at exit still find it); read and written under the lock. */
static Emulator *gInstance = nullptr;

// Builds the channel list from device configurations and hands out numeric tokens that stand for
// open channels. A new list is built completely before it replaces the old one, after which the
// waveform restarts with one level word per channel. The first call of emulator() runs
// resetEmulator, which passes the environment's settings through the same installDevices path.
// Callers hold this one mutex around that shared state.
std::mutex &emulatorLock()
{
    static std::mutex *lock = new std::mutex;
    return *lock;
}

/*
 * buildChannels --
 *	Takes a device list; returns its channels in *out, or false with the
 *	reason of the first device that cannot be built.
 */
static bool buildChannels(const std::vector<DeviceConfig> &list, std::vector<std::unique_ptr<Channel>> *out,
                          std::string *error)
{
    std::vector<std::unique_ptr<Channel>> channels;
    for (size_t i = 0; i < list.size(); i++) {
        auto channel = std::make_unique<Channel>(static_cast<int>(i), list[i]);
        if (!channel->build(error)) {
            return false;
        }
        channels.push_back(std::move(channel));
    }
    *out = std::move(channels);
    return true;
}

/*
 * attachVcd --
 *	Points every channel's bus at the waveform when it is written.
 */
static void attachVcd(Emulator &e)
{
    for (auto &channel : e.channels) {
        channel->bus().setVcd(e.vcd.active() ? &e.vcd : nullptr);
        channel->bus().setFastPath(e.fastPath);
    }
}

bool startVcd(Emulator &e, const std::string &path, std::string *error)
{
    e.vcd.close();
    e.vcdPath = path;
    bool ok = true;
    if (!path.empty() && !e.ended) {
        std::vector<uint16_t> levels;
        for (auto &channel : e.channels) {
            SpiBus &bus = channel->bus();
            uint16_t low = 0;
            for (int pin = 0; pin < 8; pin++) {
                low = static_cast<uint16_t>(low | (bus.lowLevel(pin) ? 1u << pin : 0u));
            }
            levels.push_back(static_cast<uint16_t>(low | bus.readHigh() << 8));
        }
        ok = e.vcd.open(path, levels, error);
    }
    attachVcd(e);
    return ok;
}

bool installDevices(Emulator &e, const std::vector<DeviceConfig> &list, std::string *error)
{
    std::vector<std::unique_ptr<Channel>> channels;
    if (!buildChannels(list, &channels, error)) {
        return false;
    }
    // The map holds raw Channel pointers, so it is emptied before the assignment below destroys
    // the old channels.
    e.handles.clear();
    e.channels = std::move(channels);
    std::string vcdError;
    // A waveform failure is only reported on stderr; the devices are already in place, so the
    // result stays true.
    if (!startVcd(e, e.vcdPath, &vcdError)) {
        std::fprintf(stderr, "d2xxsim: waveform file \"%s\" cannot be written: %s\n", e.vcdPath.c_str(),
                     vcdError.c_str());
    }
    return true;
}

void resetEmulator(Emulator &e)
{
    e.handles.clear();
    e.calls = 0;
    e.faults.clear();
    e.trace.setCapture(false);
    e.trace.clear();
    e.trace.openFromEnvironment();
    // Must precede installDevices, which copies the flag to the new buses. nextHandle is not
    // reset, so handles from before the reset do not match new ones.
    e.fastPath = true;
    HostGap::readEnvironment();
    const char *vcd = std::getenv("D2XXSIM_VCD");
    e.vcd.close();
    e.vcdPath = vcd != nullptr ? vcd : "";
    std::string error;
    if (!installDevices(e, configFromEnvironment(), &error)) {
        std::fprintf(stderr, "d2xxsim: D2XXSIM_CONFIG: %s; no devices are listed\n", error.c_str());
        e.channels.clear();
        // An empty list has nothing that can fail to build; this call still restarts the waveform,
        // now without channels.
        installDevices(e, {}, &error);
    }
}

Emulator &emulator()
{
    /* Files are flushed as they are written. */
    if (gInstance == nullptr) {
        gInstance = new Emulator;
        resetEmulator(*gInstance);
    }
    return *gInstance;
}

/*
 * finishAtExit --
 *	Ends the waveform as the process ends (exit, a return from main) or
 *	the library leaves it: the emulator is never destroyed, so without
 *	this a process that did not stop its waveform (it left its channels
 *	open, or closed them: neither stops it) would leave the file without
 *	its trailer, and a decoder would drop its last transaction. A waveform
 *	stopped already has its trailer and is left alone; one that a process
 *	forked since opened is its parent's to end. Another thread may be in a
 *	driver call: its call is waited for, a short while (a thread that
 *	never lets the lock go costs the trailer, not a hung exit). Changes
 *	after this point (a driver call from a later exit handler) are not
 *	recorded, and no new waveform starts.
 */
void finishAtExit()
{
    std::unique_lock<std::mutex> guard(emulatorLock(), std::defer_lock);
    for (int tries = 0; !guard.try_lock(); tries++) {
        if (tries == 1000) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (gInstance == nullptr) {
        return;
    }
    gInstance->ended = true;
    if (gInstance->vcd.ownedHere()) {
        for (auto &channel : gInstance->channels) {
            channel->bus().setVcd(nullptr);
        }
        gInstance->vcd.close();
    }
}

namespace {

/* Its destructor runs at the end of the process, or when the library is
 * unloaded, after the destructors and exit handlers registered later
 * (everything set up once the library was loaded). */
struct WaveformEnd {
    ~WaveformEnd() { finishAtExit(); }
} gWaveformEnd;

} // namespace

Channel *channelAt(Emulator &e, int position)
{
    if (position < 0 || static_cast<size_t>(position) >= e.channels.size()) {
        return nullptr;
    }
    return e.channels[static_cast<size_t>(position)].get();
}

Channel *channelOf(Emulator &e, DeviceHandle handle)
{
    auto it = e.handles.find(reinterpret_cast<uintptr_t>(handle));
    return it == e.handles.end() ? nullptr : it->second;
}

DeviceHandle openChannel(Emulator &e, Channel &channel, std::string *error)
{
    if (!channel.open(error)) {
        return nullptr;
    }
    // Tokens step by 0x10 from 0x5100, so the second open gets 0x5110 and a closed token is not
    // handed out again.
    uintptr_t token = e.nextHandle;
    e.nextHandle += 0x10;
    e.handles[token] = &channel;
    return reinterpret_cast<DeviceHandle>(token);
}

void closeChannel(Emulator &e, Channel &channel)
{
    for (auto it = e.handles.begin(); it != e.handles.end();) {
        // Erasing returns the following iterator, which keeps the loop valid while it drops all
        // tokens of this channel.
        it = it->second == &channel ? e.handles.erase(it) : std::next(it);
    }
    channel.close();
    e.vcd.flush();
}

} // namespace d2xxemu
