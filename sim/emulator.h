/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * emulator.h --
 *
 *	The one emulator instance of the process: the device list, the open
 *	handles, the injected faults, the trace and the waveform. The driver
 *	functions and the control interface both work on it, each call under
 *	the one lock.
 */
#ifndef D2XXSIM_EMULATOR_H
#define D2XXSIM_EMULATOR_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel.h"
#include "config.h"
#include "faults.h"
#include "trace.h"
#include "vcd.h"

namespace d2xxemu {

struct Emulator {
    std::vector<std::unique_ptr<Channel>> channels;
    std::map<uintptr_t, Channel *> handles;
    uintptr_t nextHandle = 0x5100;
    uint64_t calls = 0;
    Faults faults;
    Trace trace;
    Vcd vcd;
    std::string vcdPath;
    bool fastPath = true;
    bool ended = false; /* the process is ending: no new waveform is started */
};

/* Returns the instance, set up from the environment on first use. The
 * caller holds emulatorLock(). */
Emulator &emulator();
std::mutex &emulatorLock();

/* Takes a device list; replaces the channels (closing every handle) and
 * restarts the waveform; false with *error and nothing changed when a
 * device cannot be built. */
bool installDevices(Emulator &e, const std::vector<DeviceConfig> &list, std::string *error);

/* Back to the start-up state from the environment. */
void resetEmulator(Emulator &e);

/* Takes a waveform file name ("" for none); (re)starts the waveform. */
bool startVcd(Emulator &e, const std::string &path, std::string *error);

/* Ends the waveform with its trailer as the process ends; see emulator.cpp. */
void finishAtExit();

/* Returns the channel at a list position, or null. */
Channel *channelAt(Emulator &e, int position);
/* Returns the channel an open handle names, or null. */
Channel *channelOf(Emulator &e, DeviceHandle handle);
/* Opens a channel and returns its new handle; null when another holder
 * has one of its devices' files (*error set when one cannot be used). */
DeviceHandle openChannel(Emulator &e, Channel &channel, std::string *error);
/* Closes a channel and forgets its handle. */
void closeChannel(Emulator &e, Channel &channel);

} // namespace d2xxemu

#endif
