/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * channel.h --
 *
 *	One entry of the emulated driver list: its configuration, the state
 *	the driver keeps for it (open, settings, receive queue), the chip
 *	behind it (MPSSE engine and bus) and the host side of its modeled
 *	clock: the time the host has reached in its driver calls, while the
 *	engine (whose time the bus keeps) may run ahead of it.
 */
#ifndef D2XXSIM_CHANNEL_H
#define D2XXSIM_CHANNEL_H

#include <cstdint>
#include <string>

#include "answers.h"
#include "chip.h"
#include "config.h"
#include "d2xxsim.h"
#include "mpsse.h"
#include "spibus.h"
#include "timing.h"

namespace d2xxemu {

/* Most answer bytes a channel keeps unread; more are dropped. */
constexpr size_t kAnswerCapacity = 32u << 20;

class Channel {
public:
    /* Takes the list position and its configuration. */
    Channel(int position, const DeviceConfig &config);
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    /* Attaches the configured SPI devices; false with *error on failure. */
    bool build(std::string *error);

    int position() const { return position_; }
    const DeviceConfig &config() const { return config_; }
    const ChipInfo &chip() const { return chip_; }
    /* The list flags: the configured ones, plus bit 0 while open here or
     * elsewhere. */
    uint32_t flags();
    /* True when another holder has the entry: flag bit 0 configured, or
     * (while not open here) an image file of its devices locked by another
     * process or list entry. */
    bool openElsewhere();

    bool isOpen() const { return settings_.open; }
    /* Open: the devices' files claimed, fresh settings, empty receive
     * queue; false when another holder has a file (or with *error when
     * one cannot be used), nothing changed. Close: the files let go,
     * settings kept. */
    bool open(std::string *error);
    void close();

    void resetDevice();
    void purge(uint32_t mask);
    void setUsbParameters(uint32_t in, uint32_t out);
    void setChars(uint8_t event, uint8_t eventEnable, uint8_t error, uint8_t errorEnable);
    void setTimeouts(uint32_t readMs, uint32_t writeMs);
    void setLatency(uint8_t latency);
    void setBitMode(uint8_t mask, uint8_t mode);

    /* Bytes waiting as FT_GetQueueStatus reports them (phantoms included);
     * the query takes one microframe (frame). */
    uint32_t queueStatus();
    /* Takes a buffer, a length and the most bytes a fault lets through;
     * waits (in modeled time) as the driver's read does and delivers up to
     * that many real bytes. */
    uint32_t read(uint8_t *buffer, uint32_t length, uint32_t limit);
    /* Takes bytes from the host; returns how many were accepted, once they
     * are in the chip. */
    uint32_t write(const uint8_t *bytes, uint32_t length);

    /* The host's side of the modeled clock. A driver call begins (the
     * host's own time since the last one is added) and returns the time
     * at its start; it ends; a call that sets something costs a transfer. */
    Ticks enterCall();
    void leaveCall() { hostGap_.leave(); }
    void chargeTransfer() { host_ += usbTiming(chip_).frame; }
    Ticks clock() const { return host_; }
    /* Takes a time (in the host's present or later), which byte and levels;
     * the external input levels change then. */
    void scheduleInputs(Ticks at, bool high, uint8_t levels);

    d2xxsim::Settings settings() const;
    void setPhantom(uint32_t count) { phantom_ = count; }
    void setEcho(d2xxsim::Echo echo) { engine_.setEcho(echo); }
    void setInputs(uint8_t low, uint8_t high);
    /* Takes bytes; puts them into the receive queue as if answered. */
    void inject(const uint8_t *bytes, size_t count);

    SpiBus &bus() { return bus_; }
    Mpsse &engine() { return engine_; }

private:
    bool claimFiles(std::string *error);
    void releaseFiles(int below);

    int position_;
    DeviceConfig config_;
    const ChipInfo &chip_;
    d2xxsim::Settings settings_;
    AnswerQueue answers_;
    SpiBus bus_;
    Mpsse engine_;
    uint32_t phantom_ = 0;
    Ticks host_ = 0;
    HostGap hostGap_;
};

} // namespace d2xxemu

#endif
