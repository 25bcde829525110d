/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * mpsse.h --
 *
 *	The command processor of one emulated MPSSE. Bytes arrive in any
 *	pieces through feed(); a parser state machine assembles commands across
 *	those pieces, executes them in order on the bus and puts answers into
 *	the channel's receive queue. Execution keeps the engine's modeled time
 *	(held by the bus): bytes that arrive while the engine is busy wait for
 *	it, each command takes its time, and answers carry the time they were
 *	produced.
 */
#ifndef D2XXSIM_MPSSE_H
#define D2XXSIM_MPSSE_H

#include <cstddef>
#include <cstdint>
#include <cstdint>
#include <vector>

#include "answers.h"
#include "chip.h"
#include "d2xxsim.h"
#include "spibus.h"

namespace d2xxemu {

/* The engine's opcodes. */
enum Opcode : uint8_t {
    OP_DATA_FIRST = 0x10,
    OP_DATA_LAST = 0x3F,
    OP_TMS_WRITE = 0x4A,
    OP_TMS_WRITE_FALLING = 0x4B,
    OP_TMS_READ = 0x6A,
    OP_TMS_READ_WRITE_FALLING = 0x6B,
    OP_TMS_READ_FALLING = 0x6E,
    OP_TMS_READ_FALLING_WRITE_FALLING = 0x6F,
    OP_SET_LOW = 0x80,
    OP_GET_LOW = 0x81,
    OP_SET_HIGH = 0x82,
    OP_GET_HIGH = 0x83,
    OP_LOOPBACK_ON = 0x84,
    OP_LOOPBACK_OFF = 0x85,
    OP_SET_DIVISOR = 0x86,
    OP_SEND_IMMEDIATE = 0x87,
    OP_WAIT_GPIOL1_HIGH = 0x88,
    OP_WAIT_GPIOL1_LOW = 0x89,
    OP_DIVIDE_BY_5_OFF = 0x8A,
    OP_DIVIDE_BY_5_ON = 0x8B,
    OP_THREE_PHASE_ON = 0x8C,
    OP_THREE_PHASE_OFF = 0x8D,
    OP_CLOCK_BITS = 0x8E,
    OP_CLOCK_BYTES = 0x8F,
    OP_ADAPTIVE_ON = 0x96,
    OP_ADAPTIVE_OFF = 0x97,
    OP_DRIVE_ZERO = 0x9E,
    OP_BAD_COMMAND_ANSWER = 0xFA,
};

/* Bits of the data-shifting opcodes. */
enum DataFlag : uint8_t {
    DATA_WRITE_FALLING = 0x01,
    DATA_BITS = 0x02,
    DATA_READ_FALLING = 0x04,
    DATA_LSB_FIRST = 0x08,
    DATA_OUT = 0x10,
    DATA_IN = 0x20,
};

class Mpsse {
public:
    /* Takes the chip row, the channel's bus and receive queue and its
     * driver-list position (for messages). */
    Mpsse(const ChipInfo &chip, SpiBus &bus, AnswerQueue &answers, int position);

    /* Back to the power-up state: no command in progress, loopback off,
     * divisor 0, divide-by-5 on, pins inputs. */
    void reset();
    /* Drops the command in progress and bytes held by a wait. */
    void abort();

    /* Takes bytes from the host, the time they are in the chip and the
     * index of a byte to watch; processes them; returns how many were
     * taken (fewer only while a wait on GPIOL1 holds too many). */
    size_t feed(const uint8_t *bytes, size_t count, Ticks arrival, size_t watch = SIZE_MAX);
    /* The time the engine took the watched byte from the chip's buffer
     * (the arrival when it was not taken). */
    Ticks watchedAt() const { return watchedAt_; }
    /* The pins' external levels changed at a time: a wait may end. */
    void inputsChanged(Ticks at);
    /* The engine's modeled time: when it has done everything it was given. */
    Ticks now() const { return bus_.now(); }

    void setEcho(d2xxsim::Echo echo) { echo_ = echo; }
    d2xxsim::Echo echo() const { return echo_; }
    bool loopback() const { return loopback_; }
    uint16_t divisor() const { return divisor_; }
    bool divideBy5() const { return divideBy5_; }
    double sckHz() const;

private:
    enum class State { Opcode, Args, DataStream };

    size_t step(const uint8_t *bytes, size_t count);
    size_t hold(const uint8_t *bytes, size_t count);
    bool waitSatisfied() const;
    void resume();
    void noteWatched(size_t count, size_t used, size_t watch);
    int argumentCount(uint8_t op) const;
    bool accepted(uint8_t op) const;
    void execute();
    void executeData();
    void executeTms();
    void streamData(const uint8_t *bytes, size_t count);
    void answer(const uint8_t *bytes, size_t count, Ticks first, Ticks step = 0);
    void answerNow(const uint8_t *bytes, size_t count) { answer(bytes, count, bus_.now()); }
    Ticks byteTime() const { return 8 * bus_.period(); }
    void badCommand(uint8_t op);
    void clockChanged();
    Clocking clocking(uint8_t op) const;

    const ChipInfo &chip_;
    SpiBus &bus_;
    AnswerQueue &answers_;
    int position_;
    d2xxsim::Echo echo_ = d2xxsim::Echo::Normal;

    State state_ = State::Opcode;
    uint8_t op_ = 0;
    uint8_t args_[2] = {0, 0};
    int need_ = 0, have_ = 0;
    uint32_t remaining_ = 0; /* data bytes still to come in DataStream */
    std::vector<uint8_t> scratch_;

    bool waiting_ = false;
    bool waitLevel_ = false;
    std::vector<uint8_t> held_; /* bytes that came during a wait */

    bool loopback_ = false;
    uint16_t divisor_ = 0;
    bool divideBy5_ = true;
    bool threePhase_ = false;
    bool adaptive_ = false;
    bool warnedFull_ = false;
    Ticks watchedAt_ = 0;
};

} // namespace d2xxemu

#endif
