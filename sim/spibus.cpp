/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * spibus.cpp --
 *
 *	The edge-level model of one channel's pins and the SPI devices on
 *	them. Devices frame bits into bytes according to their own SPI mode:
 *	phase 0 presents its first bit on selection, samples on the leading
 *	edge and shifts on the trailing one; phase 1 shifts on the leading edge
 *	and samples on the trailing one. A device whose mode does not fit the
 *	engine's clocking therefore sees shifted bits, as on a real board.
 */
#include "spibus.h"

#include <algorithm>
#include <cstring>

#include "config.h"
#include "vcd.h"

namespace d2xxemu {

/* One attached device with its bit framing. */
struct SpiBus::Device {
    int line = 3;             /* select line DBUS3..7 */
    bool cpol = false;        /* idle level of SCK the device expects */
    bool cpha = false;        /* phase 1: shift on leading, sample on trailing */
    bool activeHigh = false;  /* selected while the line is high */
    bool followsIdle = false; /* modes 0 and 3 alike: framing from SCK at select */
    std::unique_ptr<SpiModel> model;

    bool selected = false;
    uint8_t inShift = 0;
    int inBits = 0;        /* bits sampled in the current byte */
    uint8_t outByte = 0;   /* byte being shifted out */
    int outIndex = 0;      /* bit of outByte presented, 0 = most significant */
    bool started = false;  /* a byte has been loaded in this selection */
    bool outLevel = false; /* level the device drives on data in */
};

/* Bits reversed, for least-significant-bit-first transfers. */
static uint8_t reverseBits(uint8_t v)
{
    v = static_cast<uint8_t>((v & 0xF0) >> 4 | (v & 0x0F) << 4);
    v = static_cast<uint8_t>((v & 0xCC) >> 2 | (v & 0x33) << 2);
    v = static_cast<uint8_t>((v & 0xAA) >> 1 | (v & 0x55) << 1);
    return v;
}

std::unique_ptr<SpiModel> makeModel(const SpiConfig &config, std::string *error)
{
    switch (config.model) {
    case ModelKind::Flash: return makeFlash(config, error);
    case ModelKind::Loopback: return makeLoopback();
    case ModelKind::Regs: return makeRegs();
    }
    *error = "unknown model";
    return nullptr;
}

SpiBus::SpiBus(int position, const ChipInfo &chip) : position_(position), chip_(chip)
{
    devices_.reserve(5); /* one per select line, DBUS3-DBUS7 */
}

SpiBus::~SpiBus() = default;

bool SpiBus::attach(const SpiConfig &config, std::string *error)
{
    std::unique_ptr<SpiModel> model = makeModel(config, error);
    if (!model) {
        return false;
    }
    attachModel(std::move(model), config.cs, config.mode, config.csActiveHigh);
    return true;
}

void SpiBus::attachModel(std::unique_ptr<SpiModel> model, int cs, int mode, bool activeHigh)
{
    auto device = std::make_unique<Device>();
    device->line = cs;
    device->cpol = (mode & 2) != 0;
    device->cpha = (mode & 1) != 0;
    device->activeHigh = activeHigh;
    device->followsIdle = model->modes0And3() && device->cpol == device->cpha;
    device->model = std::move(model);
    lineDevice_[cs & 7] = device.get();
    devices_.push_back(std::move(device));
    updateSelection(false);
}

void SpiBus::reset()
{
    zeroLow_ = zeroHigh_ = 0;
    highValue_ = highDir_ = 0;
    applyLow(0, 0);
}

/*
 * pinLevel --
 *	Takes a low-byte pin number; returns the level on it: the driven value
 *	for an output (unless it only drives 0 and is set to 1), otherwise what
 *	the outside holds it at.
 */
bool SpiBus::pinLevel(int pin) const
{
    uint8_t bit = static_cast<uint8_t>(1u << pin);
    if ((lowDir_ & bit) && !((zeroLow_ & bit) && (lowValue_ & bit))) {
        return (lowValue_ & bit) != 0;
    }
    if (pin == 2 && selectedCount_ > 0) {
        bool level = false;
        for (const auto &device : devices_) {
            if (device->selected) {
                level = level || deviceLevel(*device);
            }
        }
        return level;
    }
    if (const Device *device = lineDevice_[pin]) {
        return !device->activeHigh;
    }
    return (inputsLow_ & bit) != 0;
}

bool SpiBus::lowLevel(int pin) const
{
    return pinLevel(pin);
}

/*
 * deviceLevel --
 *	Takes a selected device; returns the level it drives on data in.
 */
bool SpiBus::deviceLevel(const Device &device) const
{
    if (device.model->wire()) {
        return pinLevel(1);
    }
    return device.model->forcesHigh() || device.outLevel;
}

bool SpiBus::isSelected(const Device &device) const
{
    return pinLevel(device.line) == device.activeHigh;
}

/*
 * loadByte --
 *	Takes a device; makes it start shifting out its next byte.
 */
static void loadByte(SpiModel &model, uint8_t *outByte, int *outIndex, bool *outLevel)
{
    *outByte = model.nextOut();
    *outIndex = 0;
    *outLevel = (*outByte & 0x80) != 0;
}

/*
 * updateSelection --
 *	Takes whether only deselection is to be handled; tells every device
 *	whose select line changed state, and resets the framing of a device
 *	that becomes selected.
 */
void SpiBus::updateSelection(bool deselectOnly)
{
    for (auto &device : devices_) {
        bool selected = isSelected(*device);
        if (device->selected && !selected) {
            device->selected = false;
            selectedCount_--;
            tellTime(*device->model);
            device->model->deselect(device->inBits == 0);
        } else if (!deselectOnly && !device->selected && selected) {
            device->selected = true;
            selectedCount_++;
            device->inBits = 0;
            device->inShift = 0;
            device->outLevel = false;
            device->started = false;
            tellTime(*device->model);
            if (device->followsIdle) {
                device->cpol = device->cpha = pinLevel(0);
            }
            device->model->select();
            if (!device->cpha) {
                device->started = true;
                loadByte(*device->model, &device->outByte, &device->outIndex, &device->outLevel);
            }
        }
    }
}

/*
 * sampleBit / shiftBit --
 *	Take a device; sample data out into its shift register (handing a
 *	complete byte to the model), or move its output to the next bit
 *	(loading the next byte after the eighth).
 */
static void sampleBit(SpiModel &model, uint8_t *inShift, int *inBits, bool level)
{
    *inShift = static_cast<uint8_t>(*inShift << 1 | (level ? 1 : 0));
    if (++*inBits == 8) {
        *inBits = 0;
        model.receive(*inShift);
    }
}

static void shiftBit(SpiModel &model, uint8_t *outByte, int *outIndex, bool *started, bool *outLevel)
{
    if (!*started) {
        *started = true;
        loadByte(model, outByte, outIndex, outLevel);
        return;
    }
    if (++*outIndex == 8) {
        loadByte(model, outByte, outIndex, outLevel);
        return;
    }
    *outLevel = ((*outByte >> (7 - *outIndex)) & 1) != 0;
}

/*
 * clockEdge --
 *	Takes the new SCK level the engine drives, the clocking of the running
 *	command (or null for a plain pin change), the data bit to drive after
 *	this edge (or -1), the pin it goes to, and where to put the data bit
 *	sampled at this edge (or null). Samplers look first, then drivers move.
 */
void SpiBus::clockEdge(bool newLevel, const Clocking *clocking, int writeBit, int *readBit)
{
    bool before = pinLevel(0);
    lowValue_ = static_cast<uint8_t>((lowValue_ & ~1u) | (newLevel ? 1u : 0u));
    bool after = pinLevel(0);
    emitPins(0.0);
    if (readBit != nullptr) {
        *readBit = (clocking != nullptr && clocking->loopback) ? (lowValue_ >> 1) & 1 : pinLevel(2);
    }
    bool edge = before != after;
    bool mosi = pinLevel(1);
    if (edge) {
        for (auto &d : devices_) {
            if (d->selected) {
                tellTime(*d->model);
            }
        }
        for (auto &d : devices_) {
            bool leading = after != d->cpol;
            if (d->selected && leading != d->cpha) {
                sampleBit(*d->model, &d->inShift, &d->inBits, mosi);
            }
        }
    }
    if (writeBit >= 0) {
        setDataOut(dataPin_, writeBit != 0);
    }
    if (edge) {
        for (auto &d : devices_) {
            bool leading = after != d->cpol;
            if (d->selected && leading == d->cpha) {
                shiftBit(*d->model, &d->outByte, &d->outIndex, &d->started, &d->outLevel);
            }
        }
    }
    emitPins(static_cast<double>(ticksToPs(period_)) / 8.0);
}

/*
 * setDataOut --
 *	Takes a low-byte pin and a level; sets the engine's output value of
 *	that pin (DBUS1 for data, DBUS3 for TMS, which may select a device).
 */
void SpiBus::setDataOut(int pin, bool level)
{
    uint8_t bit = static_cast<uint8_t>(1u << pin);
    lowValue_ = static_cast<uint8_t>(level ? (lowValue_ | bit) : (lowValue_ & ~bit));
    if (pin != 1) {
        updateSelection(false);
    }
}

/*
 * cycle --
 *	Takes the clocking and the bit to send (-1: data out holds); runs one
 *	clock cycle, leading then trailing edge; returns the bit sampled.
 */
int SpiBus::cycle(const Clocking &clocking, int outBit)
{
    bool idle = (lowValue_ & 1) != 0;
    bool leadingFalling = idle;
    bool writeLeading = clocking.writeFalling == leadingFalling;
    bool readLeading = clocking.readFalling == leadingFalling;
    int in = 0;
    if (outBit >= 0 && !writeLeading) {
        setDataOut(dataPin_, outBit != 0);
        emitPins(static_cast<double>(ticksToPs(period_)) / 8.0);
    }
    advance(1);
    clockEdge(!idle, &clocking, writeLeading ? outBit : -1, readLeading ? &in : nullptr);
    advance(1);
    clockEdge(idle, &clocking, -1, readLeading ? nullptr : &in);
    return in;
}

/*
 * fastPathFits --
 *	Takes the clocking and whether the command writes and reads; returns
 *	true when moving whole bytes gives exactly what the edges would: no
 *	waveform, SCK and data out driven, every selected device at a byte
 *	boundary with the idle level it expects and edges that meet its phase.
 */
bool SpiBus::fastPathFits(const Clocking &clocking, bool writes, bool reads) const
{
    if (!fastPath_ || vcd_ != nullptr) {
        return false;
    }
    bool idle = (lowValue_ & 1) != 0;
    bool writeLeading = clocking.writeFalling == idle;
    bool readLeading = clocking.readFalling == idle;
    bool misoFromPin = !clocking.loopback && (lowDir_ & 0x04) == 0;
    if (reads && writes && clocking.loopback && writeLeading && readLeading) {
        return false;
    }
    if (selectedCount_ == 0) {
        return true;
    }
    if ((lowDir_ & 0x03) != 0x03 || (zeroLow_ & 0x03) != 0) {
        return false;
    }
    for (const auto &d : devices_) {
        if (!d->selected) {
            continue;
        }
        if (d->cpol != idle || d->inBits != 0) {
            return false;
        }
        if (!d->cpha && !(d->started && d->outIndex == 0)) {
            return false;
        }
        if (d->cpha && d->started && d->outIndex != 7) {
            return false;
        }
        if (writes && writeLeading && !d->cpha) {
            return false;
        }
        if (reads && misoFromPin) {
            if (d->model->wire() && writes && writeLeading && readLeading) {
                return false;
            }
            if (!d->model->wire() && d->cpha && readLeading) {
                return false;
            }
        }
    }
    return true;
}

/*
 * shiftBytesThroughWires --
 *	Takes whether data in follows data out (loopback, or only wires
 *	selected) or rests at a fixed level, that level, and the byte buffers;
 *	moves whole blocks at once. A wire has no state, and bit order does not
 *	matter for a byte that comes back as it went out, or for 0x00 and 0xFF.
 */
void SpiBus::shiftBytesThroughWires(bool follows, uint8_t fixedMiso, const uint8_t *out, uint8_t *in, size_t n)
{
    if (in == nullptr || n == 0) {
        return;
    }
    if (follows && out != nullptr) {
        std::memcpy(in, out, n);
    } else {
        uint8_t level = follows ? ((lowValue_ & 0x02) ? 0xFF : 0x00) : fixedMiso;
        std::memset(in, level, n);
    }
}

/*
 * shiftBytesFast --
 *	Takes what shiftBytes takes; moves whole bytes between the engine and
 *	the selected devices, leaving every device in the state the edges would.
 */
void SpiBus::shiftBytesFast(const Clocking &clocking, const uint8_t *out, uint8_t *in, size_t n)
{
    Device *selected[8];
    size_t count = 0;
    for (auto &d : devices_) {
        if (d->selected && count < 8) {
            selected[count++] = d.get();
        }
    }
    bool misoFromPin = !clocking.loopback && (lowDir_ & 0x04) == 0;
    uint8_t fixedMiso = pinLevel(2) ? 0xFF : 0x00;
    uint8_t heldMosi = (lowValue_ & 0x02) ? 0xFF : 0x00;
    uint8_t phys = heldMosi;
    if (std::all_of(selected, selected + count, [](const Device *d) { return d->model->wire(); })) {
        advance(16 * static_cast<Ticks>(n));
        shiftBytesThroughWires(clocking.loopback || (misoFromPin && count > 0), fixedMiso, out, in, n);
        if (out != nullptr && n > 0) {
            phys = clocking.lsbFirst ? reverseBits(out[n - 1]) : out[n - 1];
            lowValue_ = static_cast<uint8_t>((phys & 1) ? (lowValue_ | 0x02) : (lowValue_ & ~0x02u));
        }
        return;
    }
    for (size_t i = 0; i < n; i++) {
        if (out != nullptr) {
            phys = clocking.lsbFirst ? reverseBits(out[i]) : out[i];
        }
        /* The device calls come at the times the edges would make them: a
         * phase-1 device loads its byte at the first leading edge and takes
         * the byte in at the eighth trailing edge; a phase-0 device takes
         * it in at the eighth leading edge and loads the next byte at the
         * trailing edge that ends the slot. */
        advance(1);
        uint8_t miso = 0;
        for (size_t k = 0; k < count; k++) {
            Device &d = *selected[k];
            if (d.model->wire()) {
                miso |= phys;
                continue;
            }
            if (d.cpha) {
                tellTime(*d.model);
                d.outByte = d.model->nextOut();
                d.started = true;
            }
            miso |= d.model->forcesHigh() ? 0xFF : d.outByte;
        }
        advance(14);
        for (size_t k = 0; k < count; k++) {
            Device &d = *selected[k];
            if (!d.model->wire() && !d.cpha) {
                tellTime(*d.model);
                d.model->receive(phys);
            }
        }
        advance(1);
        for (size_t k = 0; k < count; k++) {
            Device &d = *selected[k];
            if (d.model->wire()) {
                continue;
            }
            tellTime(*d.model);
            if (d.cpha) {
                d.model->receive(phys);
            } else {
                d.outByte = d.model->nextOut();
            }
        }
        if (in != nullptr) {
            uint8_t v = clocking.loopback ? phys : (misoFromPin && count > 0) ? miso : fixedMiso;
            in[i] = clocking.lsbFirst ? reverseBits(v) : v;
        }
    }
    for (size_t k = 0; k < count && n > 0; k++) {
        Device &d = *selected[k];
        if (d.model->wire()) {
            continue;
        }
        d.outIndex = d.cpha ? 7 : 0;
        d.outLevel = d.cpha ? (d.outByte & 1) != 0 : (d.outByte & 0x80) != 0;
    }
    if (out != nullptr && n > 0) {
        lowValue_ = static_cast<uint8_t>((phys & 1) ? (lowValue_ | 0x02) : (lowValue_ & ~0x02u));
    }
}

/*
 * shiftBytesByEdges --
 *	Takes what shiftBytes takes; clocks every bit through the edge model.
 */
void SpiBus::shiftBytesByEdges(const Clocking &clocking, const uint8_t *out, uint8_t *in, size_t n)
{
    dataPin_ = 1;
    for (size_t i = 0; i < n; i++) {
        uint8_t value = 0;
        for (int b = 0; b < 8; b++) {
            int index = clocking.lsbFirst ? b : 7 - b;
            int bit = out != nullptr ? (out[i] >> index) & 1 : -1;
            value = static_cast<uint8_t>(value | cycle(clocking, bit) << index);
        }
        if (in != nullptr) {
            in[i] = value;
        }
    }
}

/*
 * bitPathFits --
 *	Returns true when clockByBits gives exactly what the edge model would:
 *	no waveform to write.
 */
bool SpiBus::bitPathFits() const
{
    return fastPath_ && vcd_ == nullptr;
}

uint8_t SpiBus::DataOutBytes::byte(size_t i) const
{
    return out == nullptr ? startByte : lsbFirst ? reverseBits(out[i]) : out[i];
}

/* Data out at the leading edges of a byte's bits: the byte itself, or one
 * bit later when data out changes at the leading edge. */
uint8_t SpiBus::DataOutBytes::atLeadingEdges(uint8_t previous, uint8_t current) const
{
    return out != nullptr && writeLeading ? static_cast<uint8_t>(previous << 7 | current >> 1) : current;
}

/* Data out's levels on the pin: as the engine drives them, or fixed where
 * it does not drive the pin (an input: the outside's level; a pin that
 * only drives 0 with the outside low: always 0). */
uint8_t SpiBus::DataOutBytes::onPin(uint8_t driven) const
{
    return level[0] == level[1] ? (level[0] ? 0xFF : 0x00) : driven;
}

/*
 * clockDeviceByBytes --
 *	Takes a selected device whose level on data in follows its shift
 *	register alone (it never holds data in high by itself), its framing,
 *	whether SCK edges reach it, and what clockByBits takes for whole
 *	bytes; clocks the device through the command a byte at a time, ORing
 *	what it drives onto data in into the bytes read (null: not read from
 *	the devices). Exactly the edge model's calls, in its order and at its
 *	times: each byte of the command holds one byte-complete sample and one
 *	load of the next byte out, each at a fixed bit and edge, since a byte
 *	has eight samples and eight shifts. The samples are data out's levels
 *	at the sampling edges; what the engine reads is the device's shift
 *	stream (the rest of its current byte, then every byte loaded) seen
 *	either after the shift of the same bit or one bit late.
 */
void SpiBus::clockDeviceByBytes(Device &dev, bool sampleLeading, bool wire, bool edges, const DataOutBytes &data,
                                uint8_t *in, size_t n)
{
    SpiModel &model = *dev.model;
    Ticks half = period_ / 2;
    Ticks start = now_;
    constexpr Ticks kNotTold = UINT64_MAX;
    Ticks told = kNotTold;
    auto tell = [&](Ticks at) {
        if (told != at) {
            told = at;
            model.setTime(ticksToPs(at));
        }
    };

    /* Sampling: the byte-complete sample falls on bit 7 - inBits of every
     * byte; loading: a device not yet started loads at its first shift,
     * then after every eighth. */
    int k = dev.inBits;
    int sampleEdge = sampleLeading ? 0 : 1;
    int shiftEdge = 1 - sampleEdge;
    int outIndex = dev.started ? dev.outIndex : 7;
    int loadBit = 7 - outIndex;
    int receiveAt = 2 * (7 - k) + sampleEdge; /* half-bit position within a byte */
    int loadAt = 2 * loadBit + shiftEdge;
    /* The engine reads before the devices move at an edge: at the trailing
     * edge it sees a shift made at the leading one; else one bit late. */
    bool readsSameBit = shiftEdge == 0 && !data.readLeading;

    uint8_t previousSample = dev.inShift;
    uint8_t previousLoaded = dev.outByte;
    bool lastShifted = dev.outLevel;
    uint8_t previousOut = data.startByte;
    for (size_t i = 0; i < n; i++) {
        uint8_t current = data.byte(i);
        uint8_t leading = data.atLeadingEdges(previousOut, current);
        previousOut = current;
        uint8_t sampled = data.onPin(sampleLeading ? leading : current);
        uint8_t shifted = 0;
        if (edges) {
            uint8_t received = static_cast<uint8_t>((previousSample << 8 | sampled) >> k);
            Ticks base = start + 16 * half * static_cast<Ticks>(i);
            uint8_t loaded;
            if (receiveAt < loadAt) {
                tell(base + static_cast<Ticks>(receiveAt + 1) * half);
                model.receive(received);
                tell(base + static_cast<Ticks>(loadAt + 1) * half);
                loaded = model.nextOut();
            } else {
                tell(base + static_cast<Ticks>(loadAt + 1) * half);
                loaded = model.nextOut();
                tell(base + static_cast<Ticks>(receiveAt + 1) * half);
                model.receive(received);
            }
            shifted = static_cast<uint8_t>((previousLoaded << 8 | loaded) >> loadBit);
            previousSample = sampled;
            previousLoaded = loaded;
        }
        if (in != nullptr) {
            uint8_t drives;
            if (wire) {
                drives = data.onPin(data.readLeading ? leading : current);
            } else if (!edges) {
                drives = lastShifted ? 0xFF : 0x00;
            } else {
                drives = readsSameBit ? shifted : static_cast<uint8_t>((lastShifted ? 0x80 : 0) | shifted >> 1);
            }
            in[i] = static_cast<uint8_t>(in[i] | (data.lsbFirst ? reverseBits(drives) : drives));
        }
        if (edges) {
            lastShifted = (shifted & 1) != 0;
        }
    }
    if (edges && n > 0) {
        tell(start + 16 * half * static_cast<Ticks>(n));
        dev.inShift = previousSample;
        dev.outByte = previousLoaded;
        dev.outIndex = outIndex;
        dev.started = true;
        dev.outLevel = lastShifted;
    }
}

/*
 * clockByBits --
 *	Takes what shiftBytes takes and the bits of each byte to clock (8, or
 *	1-8 for a single byte of a bit-mode command; each byte read keeps its
 *	bits where a whole byte would have them); clocks every bit as the edge
 *	model does (at each edge: the engine samples data in, the devices
 *	learn the time, the samplers look, the engine drives data out, the
 *	shifters move), but without working out the pins again at every edge:
 *	while the command runs no select line changes and only SCK and data
 *	out move.
 *
 *	Data out's level at every edge follows from the bytes written alone,
 *	and no selected device sees another, so the command is run device by
 *	device: each selected device is clocked through the whole command with
 *	its framing in locals, and what it drives onto data in is ORed into the
 *	bytes read at the edges the engine samples. Each device gets its calls
 *	(byte in, byte out, time) in the order the edge model makes them. A
 *	device is told the time only before the bus asks it something (a byte
 *	in or out, or whether it holds data in high, for a device that can) and
 *	once at the end: a model keeps the last time it was told, so it ends up
 *	in the state the edge model leaves it in. When SCK does not follow what
 *	the engine drives (an input, or a 1 on a pin that only drives 0 with the
 *	outside holding it low) no edge reaches the devices: the engine only
 *	samples data in as they hold it.
 */
void SpiBus::clockByBits(const Clocking &clocking, const uint8_t *out, uint8_t *in, size_t n, int bits)
{
    constexpr Ticks kNotTold = UINT64_MAX;
    bool idle = (lowValue_ & 1) != 0;
    bool sckDriven = (lowDir_ & 0x01) != 0;
    bool edges = sckDriven && (!(zeroLow_ & 0x01) || (inputsLow_ & 0x01));
    bool writeLeading = clocking.writeFalling == idle;
    bool readLeading = clocking.readFalling == idle;
    const uint8_t bit1 = 0x02, bit2 = 0x04;
    bool misoDriven = (lowDir_ & bit2) && !((zeroLow_ & bit2) && (lowValue_ & bit2));
    bool misoFixed = misoDriven ? (lowValue_ & bit2) != 0 : (inputsLow_ & bit2) != 0;
    /* The level on data out for each value the engine drives: the
     * outside's where the engine does not drive it (an input, or a 1 on a
     * pin that only drives 0). */
    bool mosiDriven = (lowDir_ & bit1) != 0;
    bool mosiZeroOnly = (zeroLow_ & bit1) != 0;
    bool mosiOutside = (inputsLow_ & bit1) != 0;
    const bool level[2] = {mosiDriven ? false : mosiOutside, mosiDriven && !mosiZeroOnly ? true : mosiOutside};
    bool mosiStart = (lowValue_ & bit1) != 0;
    bool lsbFirst = clocking.lsbFirst;
    Ticks half = period_ / 2;
    Ticks start = now_;
    dataPin_ = 1;

    /* The engine's own share of the bytes read: data out on loopback, a
     * fixed level when data in is driven or nothing is selected; else the
     * devices' levels are ORed in below. */
    bool devicesDriveIn = in != nullptr && !clocking.loopback && !misoDriven && selectedCount_ > 0;
    const DataOutBytes data = {out,
                               lsbFirst,
                               writeLeading,
                               readLeading,
                               static_cast<uint8_t>(mosiStart ? 0xFF : 0x00),
                               {level[0], level[1]}};
    if (in != nullptr && bits == 8) {
        uint8_t previous = data.startByte;
        for (size_t i = 0; i < n; i++) {
            uint8_t current = data.byte(i);
            uint8_t value = clocking.loopback ? (readLeading ? data.atLeadingEdges(previous, current) : current)
                                              : (misoFixed ? 0xFF : 0x00);
            value = devicesDriveIn ? 0 : value;
            in[i] = lsbFirst ? reverseBits(value) : value;
            previous = current;
        }
    } else if (in != nullptr) {
        bool previous = mosiStart;
        for (size_t i = 0; i < n; i++) {
            unsigned value = 0;
            for (int b = 0; b < bits; b++) {
                int index = lsbFirst ? b : 7 - b;
                bool bit = out != nullptr ? ((out[i] >> index) & 1) != 0 : mosiStart;
                bool atLeading = out != nullptr && !writeLeading ? bit : previous;
                bool sampled = clocking.loopback ? (readLeading ? atLeading : bit) : misoFixed;
                if (!devicesDriveIn && sampled) {
                    value |= 1u << index;
                }
                previous = bit;
            }
            in[i] = static_cast<uint8_t>(value);
        }
    }

    for (auto &d : devices_) {
        if (!d->selected) {
            continue;
        }
        Device &dev = *d;
        SpiModel &model = *dev.model;
        bool wire = model.wire();
        bool mayForce = !wire && model.mayForceHigh();
        bool sampleLeading = (idle == dev.cpol) != dev.cpha;
        if (bits == 8 && !mayForce) {
            clockDeviceByBytes(dev, sampleLeading, wire, edges, data, devicesDriveIn ? in : nullptr, n);
            continue;
        }
        uint8_t inShift = dev.inShift, outByte = dev.outByte;
        int inBits = dev.inBits, outIndex = dev.outIndex;
        bool started = dev.started, outLevel = dev.outLevel;
        Ticks told = kNotTold;
        Ticks lastEdge = kNotTold; /* the time of the last edge that reached the devices */
        auto tell = [&](Ticks at) {
            if (at != kNotTold && told != at) {
                told = at;
                model.setTime(ticksToPs(at));
            }
        };
        /* What this device puts on data in as the engine samples it. */
        auto drives = [&](bool mosi) -> bool {
            if (wire) {
                return level[mosi];
            }
            if (outLevel) {
                return true;
            }
            if (mayForce) {
                tell(lastEdge);
                return model.forcesHigh();
            }
            return false;
        };
        /* Data out's level goes into the shift register; a complete byte
         * goes to the model. */
        auto sample = [&](bool mosi, Ticks at) {
            inShift = static_cast<uint8_t>(inShift << 1 | (level[mosi] ? 1 : 0));
            if (++inBits == 8) {
                inBits = 0;
                tell(at);
                model.receive(inShift);
            }
        };
        /* The next bit goes out, loading the next byte after the eighth. */
        auto shift = [&](Ticks at) {
            if (started && ++outIndex < 8) {
                outLevel = ((outByte >> (7 - outIndex)) & 1) != 0;
                return;
            }
            started = true;
            tell(at);
            loadByte(model, &outByte, &outIndex, &outLevel);
        };

        Ticks now = start;
        bool previous = mosiStart;
        for (size_t i = 0; i < n; i++) {
            for (int b = 0; b < bits; b++) {
                int index = lsbFirst ? b : 7 - b;
                bool bit = out != nullptr ? ((out[i] >> index) & 1) != 0 : mosiStart;
                bool atLeading = out != nullptr && !writeLeading ? bit : previous;
                previous = bit;
                /* Leading edge. */
                now += half;
                if (devicesDriveIn && readLeading && drives(atLeading)) {
                    in[i] = static_cast<uint8_t>(in[i] | 1u << index);
                }
                if (edges) {
                    lastEdge = now;
                    if (sampleLeading) {
                        sample(atLeading, now);
                    } else {
                        shift(now);
                    }
                }
                /* Trailing edge. */
                now += half;
                if (devicesDriveIn && !readLeading && drives(bit)) {
                    in[i] = static_cast<uint8_t>(in[i] | 1u << index);
                }
                if (edges) {
                    lastEdge = now;
                    if (sampleLeading) {
                        shift(now);
                    } else {
                        sample(bit, now);
                    }
                }
            }
        }
        tell(lastEdge);
        dev.inShift = inShift;
        dev.outByte = outByte;
        dev.inBits = inBits;
        dev.outIndex = outIndex;
        dev.started = started;
        dev.outLevel = outLevel;
    }

    now_ = start + 2 * half * static_cast<Ticks>(n) * static_cast<Ticks>(bits);
    if (out != nullptr && n > 0 && bits > 0) {
        int lastIndex = lsbFirst ? bits - 1 : 8 - bits;
        bool last = ((out[n - 1] >> lastIndex) & 1) != 0;
        lowValue_ = static_cast<uint8_t>(last ? (lowValue_ | bit1) : (lowValue_ & ~0x02u));
    }
}

void SpiBus::shiftBytes(const Clocking &clocking, const uint8_t *out, uint8_t *in, size_t n)
{
    if (fastPathFits(clocking, out != nullptr, in != nullptr)) {
        shiftBytesFast(clocking, out, in, n);
    } else if (bitPathFits()) {
        clockByBits(clocking, out, in, n, 8);
    } else {
        shiftBytesByEdges(clocking, out, in, n);
    }
}

uint8_t SpiBus::shiftBits(const Clocking &clocking, uint8_t data, int bits, bool write)
{
    if (bitPathFits()) {
        /* The bits read sit where a whole byte has them: move them to the
         * end they are shifted in from. */
        uint8_t read = 0;
        clockByBits(clocking, write ? &data : nullptr, &read, 1, bits);
        return static_cast<uint8_t>(clocking.lsbFirst ? read << (8 - bits) : read >> (8 - bits));
    }
    dataPin_ = 1;
    unsigned value = 0;
    for (int k = 0; k < bits; k++) {
        int index = clocking.lsbFirst ? k : 7 - k;
        int bit = write ? (data >> index) & 1 : -1;
        int in = cycle(clocking, bit);
        value = clocking.lsbFirst ? (value >> 1) | (static_cast<unsigned>(in) << 7)
                                  : (value << 1) | static_cast<unsigned>(in);
    }
    return static_cast<uint8_t>(value);
}

uint8_t SpiBus::shiftTms(const Clocking &clocking, uint8_t data, int bits)
{
    setDataOut(1, (data & 0x80) != 0);
    emitPins(0.0);
    dataPin_ = 3;
    unsigned value = 0;
    for (int k = 0; k < bits; k++) {
        int in = cycle(clocking, (data >> k) & 1);
        value = (value >> 1) | (static_cast<unsigned>(in) << 7);
    }
    dataPin_ = 1;
    return static_cast<uint8_t>(value);
}

void SpiBus::clockCycles(uint64_t cycles)
{
    Clocking clocking;
    if (cycles % 8 == 0 && fastPathFits(clocking, false, false)) {
        shiftBytesFast(clocking, nullptr, nullptr, static_cast<size_t>(cycles / 8));
        return;
    }
    if (bitPathFits()) {
        clockByBits(clocking, nullptr, nullptr, static_cast<size_t>(cycles / 8), 8);
        clockByBits(clocking, nullptr, nullptr, 1, static_cast<int>(cycles % 8));
        return;
    }
    dataPin_ = 1;
    for (uint64_t i = 0; i < cycles; i++) {
        cycle(clocking, -1);
    }
}

/*
 * changeLow --
 *	Takes new low-byte output levels, directions and external input levels;
 *	applies them as one pin change: devices losing their select first, then
 *	an SCK edge seen by the devices still selected, then devices gaining
 *	their select.
 */
void SpiBus::changeLow(uint8_t value, uint8_t direction, uint8_t inputs)
{
    bool sckBefore = pinLevel(0);
    lowValue_ = value;
    lowDir_ = direction;
    inputsLow_ = inputs;
    updateSelection(true);
    bool sckAfter = pinLevel(0);
    if (sckBefore != sckAfter) {
        bool mosi = pinLevel(1);
        for (auto &d : devices_) {
            if (d->selected) {
                tellTime(*d->model);
            }
        }
        for (auto &d : devices_) {
            bool leading = sckAfter != d->cpol;
            if (d->selected && leading != d->cpha) {
                sampleBit(*d->model, &d->inShift, &d->inBits, mosi);
            }
        }
        for (auto &d : devices_) {
            bool leading = sckAfter != d->cpol;
            if (d->selected && leading == d->cpha) {
                shiftBit(*d->model, &d->outByte, &d->outIndex, &d->started, &d->outLevel);
            }
        }
    }
    updateSelection(false);
    emitPins(0.0);
}

void SpiBus::applyLow(uint8_t value, uint8_t direction)
{
    changeLow(value, direction, inputsLow_);
}

void SpiBus::setLow(uint8_t value, uint8_t direction)
{
    applyLow(value, direction);
}

void SpiBus::setHigh(uint8_t value, uint8_t direction)
{
    highValue_ = value & chip_.highPins;
    highDir_ = direction & chip_.highPins;
    emitPins(0.0);
}

/*
 * highLevels --
 *	Returns the levels on the high-byte pins (0 for pins the chip lacks).
 */
static uint8_t highLevels(uint8_t value, uint8_t dir, uint8_t zero, uint8_t inputs, uint8_t exists)
{
    uint8_t driven = static_cast<uint8_t>(dir & ~(zero & value));
    return static_cast<uint8_t>(((value & driven) | (inputs & ~driven)) & exists);
}

uint8_t SpiBus::readLow()
{
    uint8_t levels = 0;
    for (int pin = 0; pin < 8; pin++) {
        levels = static_cast<uint8_t>(levels | (pinLevel(pin) ? 1u << pin : 0u));
    }
    for (auto &d : devices_) {
        if (d->selected) {
            tellTime(*d->model);
            d->model->pinRead();
        }
    }
    return levels;
}

uint8_t SpiBus::readHigh()
{
    return highLevels(highValue_, highDir_, zeroHigh_, inputsHigh_, chip_.highPins);
}

void SpiBus::setInputs(uint8_t low, uint8_t high)
{
    inputsHigh_ = high;
    changeLow(lowValue_, lowDir_, low);
}

void SpiBus::setDriveZero(uint8_t low, uint8_t high)
{
    zeroHigh_ = high;
    zeroLow_ = low;
    applyLow(lowValue_, lowDir_);
}

void SpiBus::setPeriod(Ticks period)
{
    if (period > 0) {
        period_ = period;
    }
}

void SpiBus::scheduleInputs(Ticks at, bool high, uint8_t levels)
{
    InputChange change = {at, high, levels};
    auto later = std::upper_bound(scheduled_.begin(), scheduled_.end(), at,
                                  [](Ticks t, const InputChange &c) { return t < c.at; });
    scheduled_.insert(later, change);
    applyInputsDue();
}

/*
 * applyInputChange --
 *	Takes a scheduled change; sets the external levels it names.
 */
static void applyInputChange(SpiBus &bus, bool high, uint8_t levels)
{
    if (high) {
        bus.setInputs(bus.inputsLow(), levels);
    } else {
        bus.setInputs(levels, bus.inputsHigh());
    }
}

void SpiBus::applyInputsDue()
{
    size_t due = 0;
    while (due < scheduled_.size() && scheduled_[due].at <= now_) {
        applyInputChange(*this, scheduled_[due].high, scheduled_[due].levels);
        due++;
    }
    scheduled_.erase(scheduled_.begin(), scheduled_.begin() + static_cast<std::ptrdiff_t>(due));
}

bool SpiBus::waitForLevel(int pin, bool level)
{
    applyInputsDue();
    while (pinLevel(pin) != level) {
        if (scheduled_.empty()) {
            return false;
        }
        waitUntil(scheduled_.front().at);
        applyInputsDue();
    }
    return true;
}

void SpiBus::setVcd(Vcd *vcd)
{
    vcd_ = vcd;
}

SpiModel *SpiBus::device(int cs)
{
    for (auto &d : devices_) {
        if (d->line == cs) {
            return d->model.get();
        }
    }
    return nullptr;
}

/*
 * emitPins --
 *	Takes a delay in picoseconds; hands the current pin levels to the
 *	waveform, stamped that long after the present time.
 */
void SpiBus::emitPins(double delayPs)
{
    if (vcd_ == nullptr) {
        return;
    }
    uint8_t low = 0;
    for (int pin = 0; pin < 8; pin++) {
        low = static_cast<uint8_t>(low | (pinLevel(pin) ? 1u << pin : 0u));
    }
    vcd_->pins(position_, low, readHigh(), static_cast<double>(ticksToPs(now_)) + delayPs,
               static_cast<double>(ticksToPs(period_)));
}

/*
 * advance --
 *	Takes a number of half clock periods; moves the present time on.
 */
void SpiBus::advance(Ticks halfPeriods)
{
    now_ += halfPeriods * (period_ / 2);
}

} // namespace d2xxemu
