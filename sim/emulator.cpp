/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * emulator.cpp --
 *
 *	Set-up and replacement of the emulator's device list, handles and
 *	waveform.
 */
#include "emulator.h"

#include <cstdio>
#include <cstdlib>

namespace d2xxemu {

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
    if (!path.empty()) {
        std::vector<uint16_t> levels;
        for (auto &channel : e.channels) {
            SpiBus &bus = channel->bus();
            uint16_t low = 0;
            // Pins 0-7 fill the low byte and readHigh() the high byte: pins 0 and 3 high with a
            // readHigh() of 0x01 give 0x0109.
            for (int pin = 0; pin < 8; pin++) {
                low = static_cast<uint16_t>(low | (bus.lowLevel(pin) ? 1u << pin : 0u));
            }
            levels.push_back(static_cast<uint16_t>(low | bus.readHigh() << 8));
        }
        ok = e.vcd.open(path, levels, error);
    }
    // Runs even when the open failed, since new channels still need their waveform pointer, null
    // if inactive, and the fastPath setting.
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
    /* Never destroyed: driver calls made from other destructors at exit
     * still find it. Files are flushed as they are written. */
    static Emulator *instance = nullptr;
    if (instance == nullptr) {
        instance = new Emulator;
        resetEmulator(*instance);
    }
    return *instance;
}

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
