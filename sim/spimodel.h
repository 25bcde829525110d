/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * spimodel.h --
 *
 *	What an emulated SPI device looks like to the bus: a byte-level slave.
 *	The bus does the bit framing of the device's SPI mode and calls the
 *	model at byte boundaries; the model decides what the bytes mean.
 *
 *	Per selection: select(), then for every byte slot nextOut() gives the
 *	byte the device starts to shift out and receive() hands over the byte
 *	shifted in, and finally deselect(). nextOut() of slot k is called after
 *	receive() of slot k - 1, so an answer can depend on what came before.
 */
#ifndef D2XXSIM_SPIMODEL_H
#define D2XXSIM_SPIMODEL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace d2xxemu {

struct SpiConfig;

class SpiModel {
public:
    virtual ~SpiModel() = default;

    /* The select line went active: a new command begins. */
    virtual void select() {}
    /* Returns the byte to shift out in the next slot. */
    virtual uint8_t nextOut() { return 0; }
    /* Takes the byte shifted in during the current slot. */
    virtual void receive(uint8_t byte) { (void)byte; }
    /* The select line went inactive; byteAligned is false when it did so in
     * the middle of a byte. */
    virtual void deselect(bool byteAligned) { (void)byteAligned; }

    /* True for a device that samples on the rising edge of the clock and
     * shifts on the falling one whatever its idle level, as 25-series
     * flash does: configured for SPI mode 0 or 3, it answers in both. */
    virtual bool modes0And3() const { return false; }
    /* True for a plain wire from data out to data in while selected. */
    virtual bool wire() const { return false; }
    /* True while the device holds data in high regardless of the clock. */
    virtual bool forcesHigh() const { return false; }
    /* False for a device whose forcesHigh() is never true, so the bus need
     * not ask it at every bit. */
    virtual bool mayForceHigh() const { return true; }
    /* The host sampled the pins while the device was selected. */
    virtual void pinRead() {}
    /* The channel's modeled time, in picoseconds since the emulator started,
     * at the event that follows (a select, a byte slot, a deselect). The bus
     * calls it before each of them; devices with timed behaviour (a flash's
     * busy period) keep it. */
    virtual void setTime(uint64_t picoseconds) { (void)picoseconds; }

    /* The device's memory (flash array, register file): its size, and
     * copies in and out. Out-of-range requests return false. */
    virtual size_t memorySize() const { return 0; }
    virtual bool readMemory(size_t offset, uint8_t *out, size_t length) const
    {
        (void)offset, (void)out;
        return length == 0;
    }
    virtual bool writeMemory(size_t offset, const uint8_t *data, size_t length)
    {
        (void)offset, (void)data;
        return length == 0;
    }

    /* A device whose contents live in a file (a flash's image) holds it
     * while its channel is open: claim() takes it (false when another
     * holder has it, or with *error when it cannot be used), release()
     * lets it go, claimedElsewhere() tells whether another holder has it. */
    virtual bool claim(std::string *error)
    {
        (void)error;
        return true;
    }
    virtual void release() {}
    virtual bool claimedElsewhere() const { return false; }
};

/* Takes an SPI entry of the configuration; returns its model, or null with
 * the reason in *error (an image file that cannot be used). */
std::unique_ptr<SpiModel> makeModel(const SpiConfig &config, std::string *error);

std::unique_ptr<SpiModel> makeFlash(const SpiConfig &config, std::string *error);
std::unique_ptr<SpiModel> makeLoopback();
std::unique_ptr<SpiModel> makeRegs();

} // namespace d2xxemu

#endif
