/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * spibus.h --
 *
 *	The board around one emulated channel: its sixteen pins, the external
 *	levels on its inputs and the SPI devices on DBUS3-DBUS7, driven edge by
 *	edge on the channel's modeled clock: the bus keeps the engine's time,
 *	moves it on by half SCK periods while it clocks, and tells every device
 *	the time of each select, byte slot and deselect.
 *
 *	Pins: DBUS0 is SCK, DBUS1 data out (MOSI), DBUS2 data in (MISO). A pin
 *	whose direction bit is set shows the level the engine drives; an input
 *	shows the external level, except that data in shows what the selected
 *	devices drive and a select line with a device on it rests at that
 *	device's inactive level.
 *
 *	Clocking: each bit is one cycle, a leading edge (away from the idle
 *	level of SCK) and a trailing edge. At every edge all samplers look
 *	first, then the drivers change, a little after the edge. A byte-aligned
 *	fast path moves whole bytes when the result is the same; otherwise,
 *	with no waveform written, data and clock-only commands (TMS aside)
 *	clock their bits on the selected devices alone, in the edge model's
 *	order.
 */
#ifndef D2XXSIM_SPIBUS_H
#define D2XXSIM_SPIBUS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chip.h"
#include "spimodel.h"
#include "timing.h"

namespace d2xxemu {

struct SpiConfig;
class Vcd;

/* How the engine clocks one data command. */
struct Clocking {
    bool writeFalling = false; /* data out changes on the falling edge */
    bool readFalling = false;  /* data in is sampled on the falling edge */
    bool lsbFirst = false;
    bool loopback = false; /* data in is fed from data out inside the chip */
};

class SpiBus {
public:
    SpiBus(int position, const ChipInfo &chip);
    ~SpiBus();
    SpiBus(const SpiBus &) = delete;
    SpiBus &operator=(const SpiBus &) = delete;

    /* Takes an SPI entry; attaches its device; false with *error on failure. */
    bool attach(const SpiConfig &config, std::string *error);
    /* Takes a model, its select line, SPI mode and select polarity;
     * attaches it. */
    void attachModel(std::unique_ptr<SpiModel> model, int cs, int mode, bool activeHigh);

    /* Back to power-up: every pin an input driven 0, no drive-only-zero. */
    void reset();

    /* 0x80 / 0x82: output levels and directions. */
    void setLow(uint8_t value, uint8_t direction);
    void setHigh(uint8_t value, uint8_t direction);
    /* 0x81 / 0x83: the levels on the pins. */
    uint8_t readLow();
    uint8_t readHigh();
    /* Level of one low-byte pin, without telling any device. */
    bool lowLevel(int pin) const;

    /* External levels seen by input pins. */
    void setInputs(uint8_t low, uint8_t high);
    uint8_t inputsLow() const { return inputsLow_; }
    uint8_t inputsHigh() const { return inputsHigh_; }
    /* 0x9E: outputs that only drive 0 (a 1 leaves the pin to the outside). */
    void setDriveZero(uint8_t low, uint8_t high);

    uint8_t lowValue() const { return lowValue_; }
    uint8_t lowDirection() const { return lowDir_; }
    uint8_t highValue() const { return highValue_; }
    uint8_t highDirection() const { return highDir_; }

    /* Takes the SCK period in ticks (even); clocking takes that long a bit. */
    void setPeriod(Ticks period);
    Ticks period() const { return period_; }

    /* The engine's modeled time: where it is, and moving it on. */
    Ticks now() const { return now_; }
    void wait(Ticks duration) { now_ += duration; }
    void waitUntil(Ticks at) { now_ = now_ > at ? now_ : at; }

    /* Takes a time, which byte (high or low) and levels; the external
     * levels change then (at once when the time has passed). */
    void scheduleInputs(Ticks at, bool high, uint8_t levels);
    /* Applies the scheduled changes due by the present time. */
    void applyInputsDue();
    /* Takes a low-byte pin and a level; applies scheduled changes in time
     * order, moving the present time on to each, until the pin shows the
     * level; false when none is left and it does not. */
    bool waitForLevel(int pin, bool level);
    /* Takes the waveform writer (or null). */
    void setVcd(Vcd *vcd);
    void setFastPath(bool on) { fastPath_ = on; }

    /* Byte-mode data: n bytes out of `out` (null: data out holds its
     * level) and, when `in` is not null, n bytes sampled into it. */
    void shiftBytes(const Clocking &clocking, const uint8_t *out, uint8_t *in, size_t n);
    /* Bit-mode data: 1-8 bits of `data`; returns the byte read. */
    uint8_t shiftBits(const Clocking &clocking, uint8_t data, int bits, bool write);
    /* TMS commands: 1-7 bits of `data` onto DBUS3, data out held at bit 7
     * of `data`; returns the byte read. */
    uint8_t shiftTms(const Clocking &clocking, uint8_t data, int bits);
    /* 0x8E / 0x8F: clock cycles without data. */
    void clockCycles(uint64_t cycles);

    /* The model on select line `cs`, or null. */
    SpiModel *device(int cs);

private:
    struct Device;

    void changeLow(uint8_t value, uint8_t direction, uint8_t inputs);
    void applyLow(uint8_t value, uint8_t direction);
    bool pinLevel(int pin) const;
    bool misoLevel() const;
    bool deviceLevel(const Device &device) const;
    bool isSelected(const Device &device) const;
    void updateSelection(bool deselectOnly);
    void clockEdge(bool newLevel, const Clocking *clocking, int writeBit, int *readBit);
    int cycle(const Clocking &clocking, int outBit);
    bool fastPathFits(const Clocking &clocking, bool writes, bool reads) const;
    void shiftBytesFast(const Clocking &clocking, const uint8_t *out, uint8_t *in, size_t n);
    void shiftBytesThroughWires(bool follows, uint8_t fixedMiso, const uint8_t *out, uint8_t *in, size_t n);
    void shiftBytesByEdges(const Clocking &clocking, const uint8_t *out, uint8_t *in, size_t n);
    bool bitPathFits() const;
    void clockByBits(const Clocking &clocking, const uint8_t *out, uint8_t *in, size_t n, int bits);
    /* Data out of one command, a byte at a time in clock order (the first
     * bit clocked highest), as clockByBits works it out once for itself and
     * for every device it clocks by whole bytes. */
    struct DataOutBytes {
        const uint8_t *out; /* null: data out rests at its level */
        bool lsbFirst;
        bool writeLeading; /* data out changes at the leading edge */
        bool readLeading;  /* the engine samples at the leading edge */
        uint8_t startByte; /* data out's level before the command, as a byte */
        bool level[2];     /* the pin's level for each value the engine drives */
        uint8_t byte(size_t i) const;
        uint8_t atLeadingEdges(uint8_t previous, uint8_t current) const;
        uint8_t onPin(uint8_t driven) const;
    };
    void clockDeviceByBytes(Device &dev, bool sampleLeading, bool wire, bool edges, const DataOutBytes &data,
                            uint8_t *in, size_t n);
    void setDataOut(int pin, bool level);
    void emitPins(double delayPs);
    void advance(Ticks halfPeriods);
    void tellTime(SpiModel &model) const { model.setTime(ticksToPs(now_)); }

    /* A scheduled change of the external levels. */
    struct InputChange {
        Ticks at;
        bool high;
        uint8_t levels;
    };

    int position_;
    const ChipInfo &chip_;
    uint8_t lowValue_ = 0, lowDir_ = 0, highValue_ = 0, highDir_ = 0;
    uint8_t inputsLow_ = 0, inputsHigh_ = 0;
    uint8_t zeroLow_ = 0, zeroHigh_ = 0;
    std::vector<std::unique_ptr<Device>> devices_;
    const Device *lineDevice_[8] = {}; /* device on each select line */
    int selectedCount_ = 0;
    Ticks period_ = 20;
    Ticks now_ = 0;
    std::vector<InputChange> scheduled_; /* in time order */
    Vcd *vcd_ = nullptr;
    bool fastPath_ = true;
    int dataPin_ = 1; /* pin the running command drives: DBUS1, or DBUS3 for TMS */
};

} // namespace d2xxemu

#endif
