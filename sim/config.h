/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * config.h --
 *
 *	The emulated device list as plain records: read from the JSON text of
 *	D2XXSIM_CONFIG (or of d2xxsim::configure) or taken from the built-in
 *	default.
 *
 *	Schema, every key optional, numbers as JSON numbers or "0x..." strings:
 *	{"devices":[{"type":8,"flags":2,"id":"0x04036014","locid":"0x11",
 *	  "serial":"SIM00001","description":"...","echo":true|false|"normal"|
 *	  "none"|"split"|"stray","inputs":{"low":"0x00","high":"0x00"},
 *	  "spi":[{"cs":3,"model":"flash"|"loopback"|"regs","mode":0,
 *	          "csactive":"low"|"high", ...model keys...}]}]}
 *	Flash keys: "part" (a name of the flash's chip table, default
 *	"W25Q64FV"), "size" (bytes, default the part's, at most 2 GiB),
 *	"jedec" (3 bytes, default the part's), "deviceid" (answer of 0xAB,
 *	default the last jedec byte minus 1), "busyreads" (when given: busy
 *	lasts that many status reads instead of the modeled time),
 *	"stuckbusy" (true: once a program, erase or status write starts, the
 *	busy bit never clears again, a part that hangs; default false),
 *	"timescale" (factor on the part's busy times, default 1), "busyhigh"
 *	(drive data in high while busy and selected, default false),
 *	"status" (status register at start: block-protect bits), "sfdp"
 *	(true: the table built from the part, false: none, or the table as
 *	hex text), "image" (file holding the array, loaded at start and
 *	written through; relative to the configuration file's folder when the
 *	list comes from D2XXSIM_CONFIG; locked while its entry is open, see
 *	flash_storage.h).
 *	"type" is 0..31; no string may hold a NUL; no object may hold a key
 *	twice.
 */
#ifndef D2XXSIM_CONFIG_H
#define D2XXSIM_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "d2xxsim.h"

namespace d2xxemu {

enum class ModelKind { Flash, Loopback, Regs };

/* Where a flash's SFDP table comes from: the part's table entry (built
 * from its parameters, or none), the configuration's bytes, or nowhere. */
enum class SfdpSource { Part, Given, None };

/* One SPI device on a chip-select line. */
struct SpiConfig {
    int cs = 3; /* DBUS line 3..7 */
    ModelKind model = ModelKind::Flash;
    int mode = 0;              /* SPI mode 0..3 of the device */
    bool csActiveHigh = false; /* selected while the line is high */
    /* flash */
    std::string part;         /* chip table entry; empty: the default part */
    uint32_t size = 8u << 20; /* the part's unless given */
    bool sizeGiven = false;
    uint32_t jedec = 0xEF4017u; /* the part's unless given */
    bool jedecGiven = false;
    int deviceId = -1; /* -1: derived from jedec */
    uint32_t busyReads = 1;
    bool busyReadsGiven = false; /* count status reads instead of time */
    bool stuckBusy = false;      /* busy never ends once started */
    bool busyHigh = false;
    double timeScale = 1.0; /* factor on the part's busy times */
    int status = -1;        /* status register at start; -1: 0 */
    SfdpSource sfdp = SfdpSource::Part;
    std::vector<uint8_t> sfdpBytes; /* the table as given */
    std::string image;
};

/* One entry of the driver's device list. */
struct DeviceConfig {
    uint32_t type = 8;
    uint32_t flags = 2;
    uint32_t id = 0x04036014u;
    uint32_t locid = 0x11;
    std::string serial = "SIM00001";
    std::string description = "Velkorin emulated MPSSE";
    d2xxsim::Echo echo = d2xxsim::Echo::Normal;
    uint8_t inputsLow = 0, inputsHigh = 0;
    std::vector<SpiConfig> spi;
};

/* Takes JSON text; fills *list and returns true, or returns false with the
 * problem in *error and *list untouched. */
bool parseConfig(const std::string &text, std::vector<DeviceConfig> *list, std::string *error);

/* Returns the built-in list: one type-8 channel with an 8 MiB flash on
 * DBUS3 (active-low select, mode 0). */
std::vector<DeviceConfig> defaultConfig();

/* Returns the list named by D2XXSIM_CONFIG, or the default when the variable
 * is unset or empty. A file that cannot be read or parsed gives a message on
 * stderr naming the file and the problem, and an empty list. */
std::vector<DeviceConfig> configFromEnvironment();

/* Takes a file name; returns its whole contents in *text, or false with the
 * reason in *error. */
bool readTextFile(const std::string &path, std::string *text, std::string *error);

} // namespace d2xxemu

#endif
