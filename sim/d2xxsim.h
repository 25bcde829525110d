/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * d2xxsim.h --
 *
 *	Control interface of the stand-in driver (libftd2xx.so built from
 *	sim/): tests and the d2xxsim Tcl package use it to shape the emulated
 *	device list, watch the traffic and inject faults. It works on the same
 *	emulator instance that the package reaches through the driver calls.
 *
 *	Devices are named by their driver-list position (0-based), as in the
 *	trace ("dev=<position>").
 */
#ifndef D2XXSIM_H
#define D2XXSIM_H

#include <cstdint>
#include <string>
#include <vector>

#include "d2xx.h"

#define D2XXSIM_API __attribute__((visibility("default")))

namespace d2xxsim {

/* Replace the device list with the one described by JSON text (the schema
 * of D2XXSIM_CONFIG). Closes every open handle. On a malformed text the
 * list is left as it was and false is returned with the reason. */
D2XXSIM_API bool configure(const std::string &json, std::string *error);

/* Back to the start-up state: device list from D2XXSIM_CONFIG or the
 * built-in default, every handle closed, no faults, trace capture off and
 * empty, call counter 0. */
D2XXSIM_API void reset();

/* In-memory trace: the same lines the D2XXSIM_TRACE file receives
 * ("FT_Write dev=0 status=0 data=800b0b"), captured while enabled. */
D2XXSIM_API void setTraceCapture(bool on);
D2XXSIM_API std::vector<std::string> trace();
D2XXSIM_API void clearTrace();

/* Number of driver calls made since the last reset (all sixteen functions). */
D2XXSIM_API uint64_t callCount();

/* Make the driver function `function` ("FT_Write", ... or "*" for any)
 * return `status` for its next `count` calls, after letting `skip` calls of
 * it pass. A failing call does nothing else. */
D2XXSIM_API void failCall(const std::string &function, FT_STATUS status, int count = 1, int skip = 0);
/* Make the next `count` FT_Read calls (after `skip`) deliver at most
 * `maxBytes` bytes, with FT_OK. */
D2XXSIM_API void shortRead(uint32_t maxBytes, int count = 1, int skip = 0);
/* Make the next `count` FT_Write calls (after `skip`) take only the first
 * `maxBytes` bytes and report that count, with FT_OK (a write time-out). */
D2XXSIM_API void shortWrite(uint32_t maxBytes, int count = 1, int skip = 0);
/* Remove every injected fault (failures, short reads and writes, phantom
 * bytes). */
D2XXSIM_API void clearFaults();

/* How a device answers a bad command. */
enum class Echo {
    Normal, /* 0xFA, opcode */
    None,   /* no answer at all */
    Split,  /* 0xFA ends one read, the opcode starts the next */
    Stray   /* a few stray bytes come before 0xFA, opcode */
};
D2XXSIM_API void setEcho(int position, Echo mode);

/* FT_GetQueueStatus reports `count` more bytes than are queued; FT_Read
 * never delivers them. */
D2XXSIM_API void setPhantomBytes(int position, uint32_t count);

/* Settings a handle received, as the driver saw them. */
struct Settings {
    bool open = false;
    uint32_t usbIn = 0, usbOut = 0;
    uint8_t eventChar = 0, eventEnable = 0, errorChar = 0, errorEnable = 0;
    uint32_t readTimeout = 0, writeTimeout = 0;
    uint8_t latency = 16;
    uint8_t bitMask = 0, bitMode = 0;
    unsigned resets = 0, purges = 0;
    uint32_t lastPurgeMask = 0;
    bool mpsseEnabled = false;
    bool loopback = false;
};
D2XXSIM_API Settings settings(int position);

/* Frequency of SCK in Hz that a real chip of the device's type produces
 * with the current divisor and divide-by-5 state. */
D2XXSIM_API double sckHz(int position);

/* Pin state: levels and directions of the low and high byte. */
struct Pins {
    uint8_t lowValue = 0, lowDir = 0, highValue = 0, highDir = 0;
};
D2XXSIM_API Pins pins(int position);
/* External levels seen by pins that are inputs. */
D2XXSIM_API void setLowInputs(int position, uint8_t levels);
D2XXSIM_API void setHighInputs(int position, uint8_t levels);

/* Memory of the SPI device on chip-select line `cs` (3..7) of a device
 * (the flash array, the register file). Empty when there is none. */
D2XXSIM_API std::vector<uint8_t> deviceMemory(int position, int cs);
D2XXSIM_API bool setDeviceMemory(int position, int cs, uint32_t offset, const std::vector<uint8_t> &data);

/* Additions beyond the functions above. */

/* Number of entries in the device list. */
D2XXSIM_API int deviceCount();

/* Memory of the device on line `cs`: `length` bytes from `offset`, empty
 * when there is no such device or the range does not fit. */
D2XXSIM_API std::vector<uint8_t> deviceMemory(int position, int cs, uint32_t offset, uint32_t length);

/* Put bytes into a device's receive queue, as if the chip had answered them
 * (for answers no command produces). False for a bad position. */
D2XXSIM_API bool injectAnswer(int position, const std::vector<uint8_t> &bytes);

/* Start writing the waveform to `path` (truncating it), or stop with "".
 * False with the reason when the file cannot be written. */
D2XXSIM_API bool setVcd(const std::string &path, std::string *error);

/* Allow (default) or forbid the byte-wide fast path of the bus model; with
 * it forbidden every bit goes through the edge model. */
D2XXSIM_API void setFastPath(bool on);

/* The bad-command answer mode of a device. */
D2XXSIM_API Echo echo(int position);

/* The modeled clock of a channel (see the manual page d2xxsim(n)): the
 * time its host side has reached, since the emulator started, in whole
 * microseconds and in picoseconds. 0 for a bad position. */
D2XXSIM_API uint64_t clockMicroseconds(int position);
D2XXSIM_API uint64_t clockPicoseconds(int position);

/* Change the external levels of a device's low (highByte false) or high
 * input pins at a modeled time in microseconds; a time the channel has
 * passed means at once. A wait of the engine on GPIOL1 (0x88 / 0x89) that
 * the change satisfies ends at that time. */
D2XXSIM_API void setInputsAt(int position, bool highByte, uint8_t levels, uint64_t microseconds);

/* Takes a list position; puts that device back to its power-up state in
 * place, from the configuration the list was built from (no text parsed,
 * the other devices untouched): its handles closed, settings, receive
 * queue, engine, pins and SPI devices (memory included) as after the list
 * was installed. False for a bad position or a device that cannot be
 * rebuilt (it then stays as it was). */
D2XXSIM_API bool powerCycle(int position);

} /* namespace d2xxsim */

#endif /* D2XXSIM_H */
