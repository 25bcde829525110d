/*
 * channel.cpp --
 *
 *	The driver-side state of one emulated list entry.
 */
#include "channel.h"

#include <algorithm>

namespace d2xxemu {

/* Bit mode that switches the MPSSE on. */
constexpr uint8_t kBitModeMpsse = 0x02;
constexpr uint32_t kPurgeReceive = 1, kPurgeTransmit = 2;

Channel::Channel(int position, const DeviceConfig &config)
    : position_(position), config_(config), chip_(chipInfo(config.type)), answers_(kAnswerCapacity),
      bus_(position, chip_), engine_(chip_, bus_, answers_, position)
{
    engine_.setEcho(config.echo);
    bus_.setInputs(config.inputsLow, config.inputsHigh);
}

bool Channel::build(std::string *error)
{
    for (size_t i = 0; i < config_.spi.size(); i++) {
        std::string reason;
        if (!bus_.attach(config_.spi[i], &reason)) {
            *error = "devices[" + std::to_string(position_) + "].spi[" + std::to_string(i) + "]: " + reason;
            return false;
        }
    }
    return true;
}

uint32_t Channel::flags() const
{
    return config_.flags | (settings_.open ? FT_FLAGS_OPENED : 0u);
}

void Channel::open()
{
    bool mpsse = settings_.mpsseEnabled;
    settings_ = d2xxsim::Settings();
    settings_.open = true;
    settings_.mpsseEnabled = mpsse;
    answers_.clear();
}

void Channel::close()
{
    settings_.open = false;
}

void Channel::resetDevice()
{
    settings_.resets++;
    answers_.clear();
    engine_.abort();
}

void Channel::purge(uint32_t mask)
{
    settings_.purges++;
    settings_.lastPurgeMask = mask;
    if (mask & kPurgeReceive) {
        answers_.clear();
    }
    if (mask & kPurgeTransmit) {
        engine_.abort();
    }
}

void Channel::setUsbParameters(uint32_t in, uint32_t out)
{
    settings_.usbIn = in;
    settings_.usbOut = out;
}

void Channel::setChars(uint8_t event, uint8_t eventEnable, uint8_t error, uint8_t errorEnable)
{
    settings_.eventChar = event;
    settings_.eventEnable = eventEnable;
    settings_.errorChar = error;
    settings_.errorEnable = errorEnable;
}

void Channel::setTimeouts(uint32_t readMs, uint32_t writeMs)
{
    settings_.readTimeout = readMs;
    settings_.writeTimeout = writeMs;
}

void Channel::setLatency(uint8_t latency)
{
    settings_.latency = latency;
}

void Channel::setBitMode(uint8_t mask, uint8_t mode)
{
    settings_.bitMask = mask;
    settings_.bitMode = mode;
    if (mode == 0) {
        engine_.reset();
    }
    settings_.mpsseEnabled = mode == kBitModeMpsse && hasMpsse(chip_, config_.locid);
}

uint32_t Channel::queueStatus() const
{
    uint64_t count = static_cast<uint64_t>(answers_.visible()) + phantom_;
    return static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
}

uint32_t Channel::read(uint8_t *buffer, uint32_t length)
{
    return static_cast<uint32_t>(answers_.read(buffer, length));
}

uint32_t Channel::write(const uint8_t *bytes, uint32_t length)
{
    if (!settings_.mpsseEnabled) {
        return length;
    }
    return static_cast<uint32_t>(engine_.feed(bytes, length));
}

d2xxsim::Settings Channel::settings() const
{
    d2xxsim::Settings copy = settings_;
    copy.loopback = engine_.loopback();
    return copy;
}

void Channel::setInputs(uint8_t low, uint8_t high)
{
    bus_.setInputs(low, high);
    engine_.inputsChanged();
}

} // namespace d2xxemu
