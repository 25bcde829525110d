/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * mpsse.cpp --
 *
 *	The MPSSE command processor: opcode table, parser state machine and
 *	the execution of each command on the bus.
 */
#include "mpsse.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace d2xxemu {

namespace {

/* Which chips accept a command. */
enum class Needs { Any, HiSpeed, DriveZero };

/* A command outside the data-shifting range: opcode, argument bytes and
 * the chips that know it. */
struct CommandInfo {
    uint8_t op;
    int args;
    Needs needs;
};

const CommandInfo kCommands[] = {
    {OP_SET_LOW, 2, Needs::Any},
    {OP_GET_LOW, 0, Needs::Any},
    {OP_SET_HIGH, 2, Needs::Any},
    {OP_GET_HIGH, 0, Needs::Any},
    {OP_LOOPBACK_ON, 0, Needs::Any},
    {OP_LOOPBACK_OFF, 0, Needs::Any},
    {OP_SET_DIVISOR, 2, Needs::Any},
    {OP_SEND_IMMEDIATE, 0, Needs::Any},
    {OP_WAIT_GPIOL1_HIGH, 0, Needs::Any},
    {OP_WAIT_GPIOL1_LOW, 0, Needs::Any},
    {OP_DIVIDE_BY_5_OFF, 0, Needs::HiSpeed},
    {OP_DIVIDE_BY_5_ON, 0, Needs::HiSpeed},
    {OP_THREE_PHASE_ON, 0, Needs::HiSpeed},
    {OP_THREE_PHASE_OFF, 0, Needs::HiSpeed},
    {OP_CLOCK_BITS, 1, Needs::HiSpeed},
    {OP_CLOCK_BYTES, 2, Needs::HiSpeed},
    {OP_ADAPTIVE_ON, 0, Needs::HiSpeed},
    {OP_ADAPTIVE_OFF, 0, Needs::HiSpeed},
    {OP_DRIVE_ZERO, 2, Needs::DriveZero},
};

/* Bytes that come before the answer to a bad command in the "stray" mode. */
const uint8_t kStrayBytes[] = {0x00, 0xAA, 0x55};

/* The most bytes kept back while a wait on GPIOL1 stalls the engine. */
constexpr size_t kHoldCapacity = 1u << 16;

/* GPIOL1, the pin that 0x88 and 0x89 wait on. */
constexpr int kGpiol1Pin = 5;

/*
 * findCommand --
 *	Takes an opcode; returns its row, or null. The rows are indexed by
 *	opcode once, as the parser looks up every opcode it reads.
 */
const CommandInfo *findCommand(uint8_t op)
{
    static const std::array<const CommandInfo *, 256> rows = [] {
        std::array<const CommandInfo *, 256> byOpcode{};
        for (const CommandInfo &info : kCommands) {
            byOpcode[info.op] = &info;
        }
        return byOpcode;
    }();
    return rows[op];
}

bool isData(uint8_t op)
{
    return op >= OP_DATA_FIRST && op <= OP_DATA_LAST;
}

bool isTms(uint8_t op)
{
    return op == OP_TMS_WRITE || op == OP_TMS_WRITE_FALLING || op == OP_TMS_READ ||
           op == OP_TMS_READ_WRITE_FALLING || op == OP_TMS_READ_FALLING || op == OP_TMS_READ_FALLING_WRITE_FALLING;
}

} // namespace

Mpsse::Mpsse(const ChipInfo &chip, SpiBus &bus, AnswerQueue &answers, int position)
    : chip_(chip), bus_(bus), answers_(answers), position_(position)
{
    clockChanged();
}

void Mpsse::reset()
{
    abort();
    loopback_ = false;
    divisor_ = 0;
    divideBy5_ = true;
    threePhase_ = false;
    adaptive_ = false;
    warnedFull_ = false;
    bus_.reset();
    clockChanged();
}

void Mpsse::abort()
{
    state_ = State::Opcode;
    need_ = have_ = 0;
    remaining_ = 0;
    waiting_ = false;
    held_.clear();
    held_.shrink_to_fit();
}

double Mpsse::sckHz() const
{
    return sckFrequency(chip_, divisor_, divideBy5_, threePhase_);
}

/*
 * clockChanged --
 *	Tells the bus the SCK period after a clock command.
 */
void Mpsse::clockChanged()
{
    bus_.setPeriod(sckPeriod(chip_, divisor_, divideBy5_, threePhase_));
}

/*
 * accepted --
 *	Takes an opcode; returns true when this chip's engine knows it.
 */
bool Mpsse::accepted(uint8_t op) const
{
    if (isData(op) || isTms(op)) {
        return true;
    }
    const CommandInfo *info = findCommand(op);
    if (info == nullptr) {
        return false;
    }
    switch (info->needs) {
    case Needs::HiSpeed: return chip_.hiSpeedCommands;
    case Needs::DriveZero: return chip_.driveZero;
    case Needs::Any: break;
    }
    return true;
}

/*
 * argumentCount --
 *	Takes an accepted opcode; returns the number of bytes that follow it
 *	before it can run (the data bytes of a byte-mode write come later).
 */
int Mpsse::argumentCount(uint8_t op) const
{
    if (isData(op)) {
        if (op & DATA_BITS) {
            return (op & DATA_OUT) ? 2 : 1;
        }
        return 2;
    }
    if (isTms(op)) {
        return 2;
    }
    return findCommand(op)->args;
}

Clocking Mpsse::clocking(uint8_t op) const
{
    Clocking c;
    c.writeFalling = (op & DATA_WRITE_FALLING) != 0;
    c.readFalling = (op & DATA_READ_FALLING) != 0;
    c.lsbFirst = (op & DATA_LSB_FIRST) != 0;
    c.loopback = loopback_;
    return c;
}

/*
 * answer --
 *	Takes answer bytes, the time the first was complete and the time
 *	between them; queues them for the host. When the queue is full they
 *	are dropped, with one warning.
 */
void Mpsse::answer(const uint8_t *bytes, size_t count, Ticks first, Ticks step)
{
    size_t dropped = answers_.produce(bytes, count, first, step);
    if (dropped > 0 && !warnedFull_) {
        warnedFull_ = true;
        std::fprintf(stderr, "d2xxsim: device %d: receive queue full (%zu bytes unread); answers are dropped\n",
                     position_, answers_.size());
    }
}

/*
 * badCommand --
 *	Takes an opcode the engine refused; answers it in the echo mode.
 */
void Mpsse::badCommand(uint8_t op)
{
    const uint8_t echo[2] = {OP_BAD_COMMAND_ANSWER, op};
    bus_.wait(kShortCommandTicks);
    switch (echo_) {
    case d2xxsim::Echo::Normal: answerNow(echo, 2); break;
    case d2xxsim::Echo::None: break;
    case d2xxsim::Echo::Split:
        answerNow(echo, 1);
        answers_.markBoundary();
        answerNow(echo + 1, 1);
        break;
    case d2xxsim::Echo::Stray:
        answerNow(kStrayBytes, sizeof kStrayBytes);
        answerNow(echo, 2);
        break;
    }
}

/*
 * executeData --
 *	Runs the data-shifting command in op_/args_: a bit-mode command at
 *	once, a byte-mode read at once, a byte-mode write by switching to the
 *	data stream.
 */
void Mpsse::executeData()
{
    bool write = (op_ & DATA_OUT) != 0;
    bool read = (op_ & DATA_IN) != 0;
    Clocking c = clocking(op_);
    if (op_ & DATA_BITS) {
        int bits = (args_[0] & 7) + 1;
        uint8_t value = bus_.shiftBits(c, write ? args_[1] : 0, bits, write);
        if (read) {
            answerNow(&value, 1);
        }
        return;
    }
    uint32_t length = (args_[0] | static_cast<uint32_t>(args_[1]) << 8) + 1;
    if (write) {
        state_ = State::DataStream;
        remaining_ = length;
        return;
    }
    scratch_.resize(length);
    Ticks start = bus_.now();
    bus_.shiftBytes(c, nullptr, scratch_.data(), length);
    answer(scratch_.data(), length, start + byteTime(), byteTime());
}

/*
 * executeTms --
 *	Runs the TMS command in op_/args_.
 */
void Mpsse::executeTms()
{
    int bits = std::min((args_[0] & 7) + 1, 7);
    uint8_t value = bus_.shiftTms(clocking(op_), args_[1], bits);
    if (op_ & DATA_IN) {
        answerNow(&value, 1);
    }
}

/*
 * streamData --
 *	Takes data bytes of the running byte-mode write; clocks them out
 *	(and answers what came in, for a full-duplex command).
 */
void Mpsse::streamData(const uint8_t *bytes, size_t count)
{
    Clocking c = clocking(op_);
    if (op_ & DATA_IN) {
        scratch_.resize(count);
        Ticks start = bus_.now();
        bus_.shiftBytes(c, bytes, scratch_.data(), count);
        answer(scratch_.data(), count, start + byteTime(), byteTime());
    } else {
        bus_.shiftBytes(c, bytes, nullptr, count);
    }
}

/*
 * execute --
 *	Runs the complete command in op_/args_. Data commands take their
 *	clock periods, 0x87 and the waits no time of their own, every other
 *	command the short fixed time; a pin read answers at its end.
 */
void Mpsse::execute()
{
    if (isData(op_)) {
        executeData();
        return;
    }
    if (isTms(op_)) {
        executeTms();
        return;
    }
    if (op_ == OP_SEND_IMMEDIATE) {
        answers_.flush(bus_.now());
        return;
    }
    if (op_ == OP_WAIT_GPIOL1_HIGH || op_ == OP_WAIT_GPIOL1_LOW) {
        waitLevel_ = op_ == OP_WAIT_GPIOL1_HIGH;
        waiting_ = !bus_.waitForLevel(kGpiol1Pin, waitLevel_);
        return;
    }
    if (op_ == OP_CLOCK_BITS || op_ == OP_CLOCK_BYTES) {
        uint64_t cycles = op_ == OP_CLOCK_BITS ? static_cast<uint64_t>(args_[0]) + 1
                                               : 8 * (static_cast<uint64_t>(args_[0] | args_[1] << 8) + 1);
        bus_.clockCycles(cycles);
        return;
    }
    /* The command's time passes before its pins change (or are read), so a
     * select edge never coincides with the clock edge before it. */
    bus_.wait(kShortCommandTicks);
    uint8_t value = 0;
    bool answers = false;
    switch (op_) {
    case OP_SET_LOW: bus_.setLow(args_[0], args_[1]); break;
    case OP_GET_LOW:
        value = bus_.readLow();
        answers = true;
        break;
    case OP_SET_HIGH: bus_.setHigh(args_[0], args_[1]); break;
    case OP_GET_HIGH:
        value = bus_.readHigh();
        answers = true;
        break;
    case OP_LOOPBACK_ON: loopback_ = true; break;
    case OP_LOOPBACK_OFF: loopback_ = false; break;
    case OP_SET_DIVISOR:
        divisor_ = static_cast<uint16_t>(args_[0] | args_[1] << 8);
        clockChanged();
        break;
    case OP_DIVIDE_BY_5_OFF:
        divideBy5_ = false;
        clockChanged();
        break;
    case OP_DIVIDE_BY_5_ON:
        divideBy5_ = true;
        clockChanged();
        break;
    case OP_THREE_PHASE_ON:
        threePhase_ = true;
        clockChanged();
        break;
    case OP_THREE_PHASE_OFF:
        threePhase_ = false;
        clockChanged();
        break;
    case OP_ADAPTIVE_ON: adaptive_ = true; break;
    case OP_ADAPTIVE_OFF: adaptive_ = false; break;
    case OP_DRIVE_ZERO: bus_.setDriveZero(args_[0], args_[1]); break;
    default: break;
    }
    if (answers) {
        answerNow(&value, 1);
    }
}

/*
 * step --
 *	Takes the unprocessed bytes (at least one); advances the parser by one
 *	transition; returns the number of bytes it used.
 */
size_t Mpsse::step(const uint8_t *bytes, size_t count)
{
    switch (state_) {
    case State::Opcode:
        op_ = bytes[0];
        if (!accepted(op_)) {
            badCommand(op_);
            return 1;
        }
        need_ = argumentCount(op_);
        have_ = 0;
        if (need_ == 0) {
            execute();
        } else {
            state_ = State::Args;
        }
        return 1;
    case State::Args:
        args_[have_++] = bytes[0];
        if (have_ == need_) {
            state_ = State::Opcode;
            execute();
        }
        return 1;
    case State::DataStream: {
        size_t take = std::min<size_t>(remaining_, count);
        streamData(bytes, take);
        remaining_ -= static_cast<uint32_t>(take);
        if (remaining_ == 0) {
            state_ = State::Opcode;
        }
        return take;
    }
    }
    return count;
}

bool Mpsse::waitSatisfied() const
{
    return bus_.lowLevel(kGpiol1Pin) == waitLevel_;
}

/*
 * hold --
 *	Takes bytes that arrive during a wait; keeps what fits; returns how
 *	many were kept.
 */
size_t Mpsse::hold(const uint8_t *bytes, size_t count)
{
    size_t take = std::min(count, kHoldCapacity - std::min(kHoldCapacity, held_.size()));
    held_.insert(held_.end(), bytes, bytes + take);
    return take;
}

/*
 * resume --
 *	Ends a satisfied wait and processes the bytes held during it.
 */
void Mpsse::resume()
{
    waiting_ = false;
    std::vector<uint8_t> held;
    held.swap(held_);
    feed(held.data(), held.size(), bus_.now());
}

/*
 * noteWatched --
 *	Takes the bytes not yet processed, their index in the fed block and
 *	the index watched; records when the engine takes the watched byte
 *	when the next step takes it (a data byte when its slot begins).
 */
void Mpsse::noteWatched(size_t count, size_t used, size_t watch)
{
    if (watch < used) {
        return;
    }
    if (state_ == State::DataStream) {
        size_t take = std::min<size_t>(remaining_, count);
        if (watch < used + take) {
            watchedAt_ = bus_.now() + (watch - used) * byteTime();
        }
    } else if (watch == used) {
        watchedAt_ = bus_.now();
    }
}

size_t Mpsse::feed(const uint8_t *bytes, size_t count, Ticks arrival, size_t watch)
{
    watchedAt_ = arrival;
    if (!waiting_) {
        bus_.waitUntil(arrival);
    }
    size_t used = 0;
    while (used < count) {
        if (waiting_) {
            if (!bus_.waitForLevel(kGpiol1Pin, waitLevel_)) {
                return used + hold(bytes + used, count - used);
            }
            resume();
            bus_.waitUntil(arrival);
            continue;
        }
        if (state_ == State::Opcode) {
            bus_.applyInputsDue();
        }
        noteWatched(count - used, used, watch);
        used += step(bytes + used, count - used);
    }
    return count;
}

void Mpsse::inputsChanged(Ticks at)
{
    if (!waiting_) {
        return;
    }
    if (waitSatisfied()) {
        bus_.waitUntil(at);
        resume();
    } else if (bus_.waitForLevel(kGpiol1Pin, waitLevel_)) {
        resume();
    }
}

} // namespace d2xxemu
