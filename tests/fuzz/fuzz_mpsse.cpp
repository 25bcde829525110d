/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * fuzz_mpsse.cpp --
 *
 *	libFuzzer target over the stand-in driver's MPSSE command processor.
 *	Every input is a small script for a host program: it opens one
 *	emulated channel, switches it into MPSSE mode and then writes the
 *	input's bytes to it in pieces of the input's choosing, mixed with the
 *	other things a host does (draining answers, partial reads, purges,
 *	resets, mode changes, pin level changes, close and reopen). The
 *	emulator must not crash (the sanitizers watch it), must not loop (the
 *	fuzzer's per-input time-out) and must not grow without bound (the
 *	receive queue has a fixed ceiling, checked after every step, and the
 *	fuzzer's memory limit).
 *
 *	Input layout: byte 0 picks the device (position in the list below);
 *	then a sequence of steps, each starting with a control byte c:
 *	  c < 0x80         write the next (c + 1) bytes (1-128) as one FT_Write
 *	  0x80 <= c < 0xC0 write the next 16 * (c - 0x7F) bytes (16-1024)
 *	  c >= 0xC0        host action (c & 0x0F), some with one argument byte:
 *	    0 drain the queue      1 read up to <arg> bytes   2 bit mode off, on
 *	    3 purge <arg>          4 reset device, mode on     5 low inputs <arg>
 *	    6 high inputs <arg>    7 close and reopen          8 latency <arg>
 *	    9 queue status only    others: drain
 *	Writes take what the input still has when it ends early.
 *
 *	A three-byte command can ask for 65536 bytes of clocking, which the
 *	emulator runs edge by edge when its whole-byte path does not fit. So
 *	that one input's work stays bounded (and a time-out means a real
 *	loop), the harness follows the command stream as the engine parses it
 *	and stops an input before the command that would take its clock count
 *	past a budget: as many clocks as the largest input could fill with
 *	its own data bytes. Bytes past that largest input are ignored.
 *
 *	The device list is installed once; each input ends by putting its
 *	device back to power-up in place (d2xxsim::powerCycle), so inputs do
 *	not see each other and nothing is parsed again. Ending rather than
 *	starting with it frees what the input made grow within the input
 *	itself, so an input that leaks nothing ends with as many frees as
 *	allocations and the fuzzer's leak check does not run it a second
 *	time. The host's own time between driver calls is left out of the
 *	modeled clock (D2XXSIM_HOSTTIME=0): an input replays alike, however
 *	fast the machine runs it.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define D2XX_DRIVER_SIDE
#include "d2xx.h"
#include "d2xxsim.h"

namespace {

/* The device list: a hi-speed single channel with a flash, a loopback wire
 * and a register file; a dual full-speed part (fewer commands, four high
 * pins); a quad part's second channel (no high pins, active-high select);
 * a dual hi-speed part with a flash that drives data in while busy. */
const char DeviceList[] = R"({"devices":[
  {"type":8,"locid":"0x11","spi":[{"cs":3,"model":"flash","size":4096,"busyreads":3},
                                  {"cs":4,"model":"loopback"},{"cs":5,"model":"regs","mode":1}]},
  {"type":4,"locid":"0x21","spi":[{"cs":3,"model":"loopback"},{"cs":6,"model":"regs","mode":3}]},
  {"type":7,"locid":"0x32","spi":[{"cs":3,"model":"regs","csactive":"high"},
                                  {"cs":7,"model":"flash","size":1024,"mode":2}]},
  {"type":6,"locid":"0x42","echo":"split","spi":[{"cs":3,"model":"flash","size":2048,"busyhigh":true},
                                                 {"cs":4,"model":"loopback","mode":2}]}
]})";
constexpr int DeviceCount = 4;

/* Most bytes the receive queue may ever report waiting: a bound far above
 * any legitimate answer to one input, far below what unbounded growth
 * would reach. */
constexpr uint32_t QueueCeiling = 64u << 20;

/* Largest single read the host asks for. */
constexpr uint32_t ReadPiece = 65536;

/* Longest input the harness looks at (the fuzzer's -max_len in the test
 * script); bytes past it are ignored. */
constexpr size_t MaxInput = 2048;

/* Clock cycles one input may ask the engine for: eight per byte of the
 * largest input, as if all of it were data to clock out. */
constexpr uint64_t ClockBudget = 8u * MaxInput;

/* What the harness must know of a device's engine to follow its stream. */
struct EngineKind {
    bool hiSpeedCommands; /* 0x8A-0x8F, 0x96, 0x97 exist */
    bool driveZero;       /* 0x9E exists */
};
const EngineKind Engines[DeviceCount] = {{true, true}, {false, false}, {true, false}, {true, false}};

/*
 * WorkMeter --
 *	Follows the command stream the way the engine parses it (opcode,
 *	argument bytes, data bytes of a byte-mode write) and adds up the clock
 *	cycles the commands ask for.
 */
class WorkMeter {
public:
    explicit WorkMeter(const EngineKind &engine) : engine_(engine) {}

    /* The engine dropped its command in progress (mode change, reset). */
    void restart()
    {
        need_ = have_ = 0;
        streaming_ = 0;
    }

    /* Takes bytes about to be written; returns how many of them can go
     * within the budget (all, or those before the opcode of the command
     * that would exceed it), counting them. */
    size_t admit(const uint8_t *bytes, size_t count)
    {
        for (size_t i = 0; i < count; i++) {
            if (streaming_ > 0) {
                /* Data bytes of a byte-mode write: eight clocks each, taken
                 * in one go. */
                size_t run = std::min<size_t>(streaming_, count - i);
                uint64_t room = (ClockBudget - clocks_) / 8;
                if (room < run) {
                    return commandStart_ <= i ? commandStart_ : 0;
                }
                clocks_ += 8 * run;
                streaming_ -= static_cast<uint32_t>(run);
                i += run - 1;
                if (streaming_ == 0) {
                    commandStart_ = i + 1;
                }
                continue;
            }
            uint64_t cost = step(bytes[i]);
            if (clocks_ + cost > ClockBudget) {
                return commandStart_ <= i ? commandStart_ : 0;
            }
            clocks_ += cost;
            if (need_ == 0 && streaming_ == 0) {
                commandStart_ = i + 1;
            }
        }
        commandStart_ = 0;
        return count;
    }

private:
    /* Takes the next byte of the stream; returns the clock cycles the
     * command it completes asks for (0 while incomplete). */
    uint64_t step(uint8_t byte)
    {
        if (streaming_ > 0) {
            streaming_--;
            return 8;
        }
        if (need_ == 0) {
            op_ = byte;
            need_ = arguments(byte);
            have_ = 0;
            return need_ == 0 ? cost() : 0;
        }
        args_[have_++] = byte;
        if (have_ < need_) {
            return 0;
        }
        need_ = 0;
        return cost();
    }

    /* Argument bytes after opcode op. */
    int arguments(uint8_t op) const
    {
        if (op >= 0x10 && op <= 0x3F) {
            return (op & 0x02) ? ((op & 0x10) ? 2 : 1) : 2;
        }
        switch (op) {
        case 0x4A:
        case 0x4B:
        case 0x6A:
        case 0x6B:
        case 0x6E:
        case 0x6F:
        case 0x80:
        case 0x82:
        case 0x86: return 2;
        case 0x8E: return engine_.hiSpeedCommands ? 1 : 0;
        case 0x8F: return engine_.hiSpeedCommands ? 2 : 0;
        case 0x9E: return engine_.driveZero ? 2 : 0;
        default: return 0;
        }
    }

    /* Clock cycles of the command just completed; starts the data stream
     * of a byte-mode write. */
    uint64_t cost()
    {
        uint32_t length = (args_[0] | static_cast<uint32_t>(args_[1]) << 8) + 1;
        if (op_ >= 0x10 && op_ <= 0x3F) {
            if (op_ & 0x02) {
                return 8;
            }
            if (op_ & 0x10) {
                streaming_ = length;
                return 0;
            }
            return 8ull * length;
        }
        if (op_ == 0x8E && engine_.hiSpeedCommands) {
            return args_[0] + 1u;
        }
        if (op_ == 0x8F && engine_.hiSpeedCommands) {
            return 8ull * length;
        }
        return 8; /* TMS and the rest: a few clocks at most */
    }

    const EngineKind &engine_;
    uint8_t op_ = 0;
    uint8_t args_[2] = {0, 0};
    int need_ = 0, have_ = 0;
    uint32_t streaming_ = 0;
    size_t commandStart_ = 0;
    uint64_t clocks_ = 0;
};

/* Where the host's reads land: one buffer for the whole run, as its
 * contents are never looked at. */
uint8_t ReadBuffer[ReadPiece];

/* The host side of one input: the open handle, its read buffer and the
 * meter of the work asked of the engine. */
struct Host {
    explicit Host(int position) : position(position), meter(Engines[position]) {}
    int position;
    DeviceHandle handle = nullptr;
    uint8_t *buffer = ReadBuffer;
    WorkMeter meter;
};

/* Takes a condition and a description; ends the process with a message
 * (which libFuzzer reports as a crash) when the condition is false. */
void require(bool condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "fuzz_mpsse: %s\n", what);
        abort();
    }
}

/* Takes the host; returns the bytes waiting, checking the ceiling. */
uint32_t queued(Host &host)
{
    uint32_t waiting = 0;
    require(FT_GetQueueStatus(host.handle, &waiting) == FT_OK, "FT_GetQueueStatus failed");
    require(waiting <= QueueCeiling, "receive queue grew past its ceiling");
    return waiting;
}

/* Takes the host and a byte count; reads up to that many waiting bytes. */
void readSome(Host &host, uint32_t most)
{
    uint32_t want = std::min({queued(host), most, ReadPiece});
    if (want == 0) {
        return;
    }
    uint32_t got = 0;
    require(FT_Read(host.handle, host.buffer, want, &got) == FT_OK, "FT_Read failed");
    require(got <= want, "FT_Read delivered more than asked");
}

/* Takes the host; reads until the queue is empty. Each read takes at least
 * one byte of what is visible, so this ends. */
void drain(Host &host)
{
    for (;;) {
        uint32_t waiting = queued(host);
        if (waiting == 0) {
            return;
        }
        uint32_t want = std::min(waiting, ReadPiece);
        uint32_t got = 0;
        require(FT_Read(host.handle, host.buffer, want, &got) == FT_OK, "FT_Read failed");
        if (got == 0) {
            return; /* reported but not deliverable yet: leave it queued */
        }
    }
}

/* Takes the host; opens its device and switches the MPSSE on. */
void openDevice(Host &host)
{
    require(FT_Open(host.position, &host.handle) == FT_OK, "FT_Open failed");
    require(FT_SetBitMode(host.handle, 0, 0) == FT_OK, "FT_SetBitMode 0 failed");
    require(FT_SetBitMode(host.handle, 0, 2) == FT_OK, "FT_SetBitMode 2 failed");
}

/* Takes the host and bytes; writes them as one FT_Write. */
void writeBytes(Host &host, const uint8_t *bytes, size_t length)
{
    if (length == 0) {
        return;
    }
    uint32_t written = 0;
    require(FT_Write(host.handle, bytes, static_cast<uint32_t>(length), &written) == FT_OK, "FT_Write failed");
    require(written <= length, "FT_Write took more than given");
}

/* Takes the host, an action code and its argument byte; performs it. */
void hostAction(Host &host, unsigned action, uint8_t arg)
{
    switch (action) {
    case 1: readSome(host, arg); break;
    case 2:
        require(FT_SetBitMode(host.handle, 0, 0) == FT_OK, "FT_SetBitMode 0 failed");
        require(FT_SetBitMode(host.handle, 0, 2) == FT_OK, "FT_SetBitMode 2 failed");
        host.meter.restart();
        break;
    case 3: {
        uint32_t mask = 1u + arg % 3u;
        require(FT_Purge(host.handle, mask) == FT_OK, "FT_Purge failed");
        if (mask & 2u) {
            host.meter.restart(); /* the transmit purge drops the command in progress */
        }
        break;
    }
    case 4:
        require(FT_ResetDevice(host.handle) == FT_OK, "FT_ResetDevice failed");
        require(FT_SetBitMode(host.handle, 0, 2) == FT_OK, "FT_SetBitMode 2 failed");
        host.meter.restart();
        break;
    case 5: d2xxsim::setLowInputs(host.position, arg); break;
    case 6: d2xxsim::setHighInputs(host.position, arg); break;
    case 7:
        require(FT_Close(host.handle) == FT_OK, "FT_Close failed");
        openDevice(host); /* its bit-mode reset drops the command in progress */
        host.meter.restart();
        break;
    case 8: require(FT_SetLatencyTimer(host.handle, arg) == FT_OK, "FT_SetLatencyTimer failed"); break;
    case 9: queued(host); break;
    default: drain(host); break;
    }
}

/* Takes the actions that read an argument byte; returns true for them. */
bool takesArgument(unsigned action)
{
    return action == 1 || action == 3 || action == 5 || action == 6 || action == 8;
}

/* Takes the host and the input after its first byte; runs its steps until
 * the input ends or its clock budget is spent. */
void runSteps(Host &host, const uint8_t *data, size_t size)
{
    size_t at = 0;
    while (at < size) {
        uint8_t control = data[at++];
        if (control >= 0xC0) {
            unsigned action = control & 0x0Fu;
            uint8_t arg = 0;
            if (takesArgument(action) && at < size) {
                arg = data[at++];
            }
            hostAction(host, action, arg);
            continue;
        }
        size_t length = control < 0x80 ? control + 1u : 16u * (control - 0x7Fu);
        length = std::min(length, size - at);
        size_t admitted = host.meter.admit(data + at, length);
        writeBytes(host, data + at, admitted);
        queued(host);
        if (admitted < length) {
            return;
        }
        at += length;
    }
}

} /* namespace */

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc, (void)argv;
    setenv("D2XXSIM_HOSTTIME", "0", 1);
    std::string error;
    require(d2xxsim::configure(DeviceList, &error), "the device list was refused");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    size = std::min(size, MaxInput);
    Host host(data[0] % DeviceCount);
    openDevice(host);
    runSteps(host, data + 1, size - 1);
    drain(host);
    require(FT_Close(host.handle) == FT_OK, "FT_Close failed");
    require(d2xxsim::powerCycle(host.position), "the device could not be put back to power-up");
    return 0;
}
