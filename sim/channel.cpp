/* SPDX-License-Identifier: BSD-2-Clause */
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
/* The select lines that can carry a device. */
constexpr int kFirstSelect = 3, kLastSelect = 7;

Channel::Channel(int position, const DeviceConfig &config)
    : position_(position), config_(config), chip_(chipInfo(config.type)), answers_(kAnswerCapacity),
      bus_(position, chip_), engine_(chip_, bus_, answers_, position)
{
    engine_.setEcho(config.echo);
    bus_.setInputs(config.inputsLow, config.inputsHigh);
    answers_.setPacket(usbTiming(chip_).packetData);
    setLatency(settings_.latency);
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

uint32_t Channel::flags()
{
    return config_.flags | (settings_.open || openElsewhere() ? FT_FLAGS_OPENED : 0u);
}

bool Channel::openElsewhere()
{
    if ((config_.flags & FT_FLAGS_OPENED) != 0) {
        return true;
    }
    if (settings_.open) {
        return false;
    }
    for (int cs = kFirstSelect; cs <= kLastSelect; cs++) {
        SpiModel *model = bus_.device(cs);
        if (model != nullptr && model->claimedElsewhere()) {
            return true;
        }
    }
    return false;
}

/*
 * claimFiles --
 *	Claims the file of every device on the bus; on failure lets go of
 *	those already claimed and returns false (*error set when a file
 *	cannot be used rather than held by another).
 */
bool Channel::claimFiles(std::string *error)
{
    for (int cs = kFirstSelect; cs <= kLastSelect; cs++) {
        SpiModel *model = bus_.device(cs);
        if (model != nullptr && !model->claim(error)) {
            releaseFiles(cs);
            return false;
        }
    }
    return true;
}

/*
 * releaseFiles --
 *	Lets go of the files of the devices on select lines below `below`.
 */
void Channel::releaseFiles(int below)
{
    for (int cs = kFirstSelect; cs < below; cs++) {
        if (SpiModel *model = bus_.device(cs)) {
            model->release();
        }
    }
}

bool Channel::open(std::string *error)
{
    if (!claimFiles(error)) {
        return false;
    }
    bool mpsse = settings_.mpsseEnabled;
    settings_ = d2xxsim::Settings();
    settings_.open = true;
    settings_.mpsseEnabled = mpsse;
    answers_.clear();
    setLatency(settings_.latency);
    return true;
}

void Channel::close()
{
    settings_.open = false;
    releaseFiles(kLastSelect + 1);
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
    /* Half a timer period: the mean wait of an answer that is not flushed
     * (0 and 1 behave as 1 ms). */
    answers_.setLatencyWait(msToTicks(latency > 1 ? latency : 1) / 2);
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

Ticks Channel::enterCall()
{
    host_ += hostGap_.enter();
    return host_;
}

uint32_t Channel::queueStatus()
{
    host_ += usbTiming(chip_).frame;
    /* Every answer the engine has produced counts, sent or not: a read of
     * the bytes still on their way waits for them (in modeled time), so a
     * program's sequence of calls is the same as before timing existed. */
    uint64_t count = static_cast<uint64_t>(answers_.visible()) + phantom_;
    return static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
}

/*
 * read --
 *	The driver's read, timed: it completes one transfer time after its
 *	call or half a transfer time after its last byte was sent, whichever
 *	is later. When fewer bytes will come than it asks, it waits the read
 *	timeout and delivers what was sent by then; without a timeout (0,
 *	which a real driver takes as no limit) it ends when the last byte
 *	that will come has arrived.
 */
uint32_t Channel::read(uint8_t *buffer, uint32_t length, uint32_t limit)
{
    Ticks transfer = transferTime(chip_, length);
    uint32_t want = std::min(length, limit);
    size_t available = answers_.visible();
    Ticks done = host_ + transfer;
    size_t count = want;
    if (available >= want) {
        if (want > 0) {
            done = std::max(done, answers_.sendTime(want - 1) + transfer / 2);
        }
    } else if (settings_.readTimeout > 0) {
        done = host_ + std::max(transfer, msToTicks(settings_.readTimeout));
        count = std::min<size_t>(available, answers_.sentBy(done - transfer / 2));
    } else {
        if (available > 0) {
            done = std::max(done, answers_.sendTime(available - 1) + transfer / 2);
        }
        count = available;
    }
    /* With a read timeout, a read whose bytes come later than that (after a
     * long wait of the engine, say) ends at the timeout with what was sent
     * by then, as a real driver's read does. */
    if (settings_.readTimeout > 0) {
        Ticks deadline = host_ + std::max(transfer, msToTicks(settings_.readTimeout));
        if (done > deadline) {
            done = deadline;
            count = std::min<size_t>(count, answers_.sentBy(deadline - transfer / 2));
        }
    }
    host_ = done;
    return static_cast<uint32_t>(answers_.read(buffer, count));
}

uint32_t Channel::write(const uint8_t *bytes, uint32_t length)
{
    Ticks arrival = host_ + transferTime(chip_, length);
    host_ = arrival;
    if (!settings_.mpsseEnabled) {
        return length;
    }
    /* The write returns when its last byte is in the chip: when the
     * engine has taken enough of the bytes before it to make room. */
    size_t watch = length > chip_.txFifo ? length - chip_.txFifo - 1 : SIZE_MAX;
    uint32_t taken = static_cast<uint32_t>(engine_.feed(bytes, length, arrival, watch));
    host_ = std::max(host_, engine_.watchedAt());
    return taken;
}

d2xxsim::Settings Channel::settings() const
{
    d2xxsim::Settings copy = settings_;
    copy.loopback = engine_.loopback();
    return copy;
}

void Channel::inject(const uint8_t *bytes, size_t count)
{
    answers_.produce(bytes, count, host_);
    answers_.flush(host_);
}

void Channel::setInputs(uint8_t low, uint8_t high)
{
    bus_.setInputs(low, high);
    engine_.inputsChanged(host_);
}

void Channel::scheduleInputs(Ticks at, bool high, uint8_t levels)
{
    bus_.scheduleInputs(at, high, levels);
    engine_.inputsChanged(std::max(at, host_));
}

} // namespace d2xxemu
