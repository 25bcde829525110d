/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * spi_batch.cpp --
 *
 *	Batches of SPI frames, pin changes, waits and status polls: the check
 *	of a whole op array, its encoding into segments (one driver write and
 *	one read of all the segment's answers each), the hand-out of the
 *	answers to the ops, the windowed status poll and the recovery after a
 *	failure. See spi_batch.h for what every op does.
 */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "infra.h"
#include "infra_lock.h"
#include "mid.h"
#include "spi_batch.h"
#include "spi_batch_hooks.h"
#include "spi_commands.h"
#include "spi_master.h"

namespace {

/* Path that names this module in the null-argument report. */
const char kSourcePath[] = "TopLayer/SPI/src/spi_batch.cpp";

/* Texts of the SPI_BatchProblem values, by value. */
const char *const kProblemTexts[SPI_BATCH_PROBLEM_COUNT] = {
    "no problem",
    "unknown op kind",
    "bad size",
    "missing buffer",
    "data op outside a frame",
    "select inside a frame",
    "release outside a frame",
    "poll inside a frame",
    "delay inside a frame",
    "delay too long",
    "GPIOL1 (DBUS5) is not an input on this channel",
    "frame not released at the end of the batch",
    "delay needs a hi-speed chip: this full-speed one has no idle clocks",
};

/* Sleep between two reads that delivered nothing (host waits for
 * answers that are still on their way, never for the wire). */
const useconds_t kRetrySleepUs = 1000;
/* Time a poll window may last at most, in ms of status clocking. */
const uint32_t kMaxWindowMs = 20;
/* The device type of the full-speed chip, which has no idle clocks. */
const uint32_t kFullSpeedType = 4;
/* Shortest poll window, in status bytes. */
const uint32_t kMinWindow = 16;

/* How one answer byte range of a segment reaches its op. */
enum SinkKind {
    SINK_COPY,      /* `length` bytes to in + offset */
    SINK_BIT_CHUNK, /* one byte to in[offset], a partial chunk moved to the top */
    SINK_BYTE,      /* one byte to in[0] */
    SINK_WINDOW,    /* `length` status bytes of a poll window */
    SINK_MARKER     /* the byte after a wait; dropped */
};

struct Sink {
    SinkKind kind;
    uint32_t op;
    uint32_t offset;
    uint32_t length;
    uint8_t bits;
};

/* Why a segment ended. */
enum class SegmentEnd { Done, Cap, Window, Wait };

/* An encoded segment: its command bytes, where its answers go and where
 * it lies in the ops (firstOp to lastOp, the cursor after it; endOp is
 * the poll or wait that ended it), with the low-byte pins it leaves. */
struct Segment {
    std::vector<uint8_t> bytes;
    std::vector<Sink> sinks;
    uint32_t answers = 0;
    uint32_t firstOp = 0;
    uint32_t lastOp = 0;
    uint32_t endOp = 0;
    SegmentEnd end = SegmentEnd::Done;
    uint16_t pins = 0;
};

/* A learned poll window: status bytes the last poll of this kind needed.
 * A kind is the poll's opcode, mask and value and the command that made
 * the device busy (the first byte of the frame before the poll), so that
 * a page program's poll does not inherit the window of an erase's. */
struct PollMemory {
    DeviceHandle handle;
    uint8_t opcode, mask, value, cause;
    uint32_t window; /* 0: free slot */
};

PollMemory gPollMemory[8];
unsigned gPollNext = 0;

/*
 * nowMs --
 *	Returns a monotonic clock in milliseconds.
 */
uint64_t nowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/*
 * fail --
 *	Takes a failing status; hands it to the diagnostics hook and returns it.
 */
FT_STATUS fail(FT_STATUS status)
{
    Infra_DbgPrintStatus(status);
    return status;
}

/*
 * findMemory / learnedWindow / rememberWindow --
 *	The slot of a poll kind on a channel (caller holds the poll-memory
 *	lock), its learned window (0 when unknown), and storing one (the
 *	oldest slot gives way). The memory is shared by every thread.
 */
PollMemory *findMemory(DeviceHandle handle, const SPI_BatchOp &op, uint8_t cause)
{
    for (PollMemory &m : gPollMemory) {
        if (m.window != 0 && m.handle == handle && m.opcode == op.opcode && m.mask == op.mask &&
            m.value == op.value && m.cause == cause) {
            return &m;
        }
    }
    return NULL;
}

uint32_t learnedWindow(DeviceHandle handle, const SPI_BatchOp &op, uint8_t cause)
{
    InfraLockGuard guard(INFRA_LOCK_POLL_MEMORY);
    PollMemory *m = findMemory(handle, op, cause);
    return m != NULL ? m->window : 0;
}

void rememberWindow(DeviceHandle handle, const SPI_BatchOp &op, uint8_t cause, uint32_t window)
{
    InfraLockGuard guard(INFRA_LOCK_POLL_MEMORY);
    PollMemory *m = findMemory(handle, op, cause);
    if (m == NULL) {
        m = &gPollMemory[gPollNext];
        gPollNext = (gPollNext + 1) % (sizeof gPollMemory / sizeof gPollMemory[0]);
    }
    *m = PollMemory{handle, op.opcode, op.mask, op.value, cause, window};
}

/*
 * pollCause --
 *	Takes the op array and the index of a poll; returns the first byte
 *	written in the last frame before it (the command that made the device
 *	busy), or 0 when no frame with a byte write comes before it.
 */
uint8_t pollCause(const SPI_BatchOp *ops, uint32_t index)
{
    uint32_t select = index;
    while (select > 0 && ops[select - 1].kind != SPI_BATCH_SELECT) {
        select--;
    }
    if (select == 0) {
        return 0;
    }
    for (uint32_t i = select; i < index && ops[i].kind != SPI_BATCH_RELEASE; i++) {
        bool writes = ops[i].kind == SPI_BATCH_WRITE || ops[i].kind == SPI_BATCH_XFER;
        if (writes && ops[i].size > 0 && ops[i].out != NULL) {
            return ops[i].out[0];
        }
    }
    return 0;
}

/*
 * actualSck --
 *	Takes the configured clock rate; returns the SCK a hi-speed engine
 *	makes of it (the divisor rounds down, so it may be faster than asked).
 */
double actualSck(uint32_t clockRate)
{
    double base = clockRate > 6000000u ? 30e6 : 6e6;
    uint32_t divider = clockRate == 0 ? 1 : (uint32_t)(base / clockRate);
    return base / (divider == 0 ? 1 : divider);
}

/*
 * isDataKind --
 *	True for the ops that clock data and need a frame.
 */
bool isDataKind(uint32_t kind)
{
    return kind == SPI_BATCH_WRITE || kind == SPI_BATCH_READ || kind == SPI_BATCH_XFER;
}

/*
 * checkOp --
 *	Takes one op, whether a frame is open and the channel's pin state;
 *	returns the problem of the op, or SPI_BATCH_FINE.
 */
SPI_BatchProblem checkOp(const SPI_BatchOp &op, bool inFrame, uint16_t pins, uint32_t configOptions)
{
    if (isDataKind(op.kind)) {
        if (op.size == 0 || op.size > SPI_BATCH_MAX_SIZE) {
            return SPI_BATCH_BAD_SIZE;
        }
        if ((op.kind != SPI_BATCH_READ && op.out == NULL) || (op.kind != SPI_BATCH_WRITE && op.in == NULL)) {
            return SPI_BATCH_NO_BUFFER;
        }
        return inFrame ? SPI_BATCH_FINE : SPI_BATCH_OUTSIDE_FRAME;
    }
    switch (op.kind) {
    case SPI_BATCH_SELECT: return inFrame ? SPI_BATCH_SELECT_IN_FRAME : SPI_BATCH_FINE;
    case SPI_BATCH_RELEASE: return inFrame ? SPI_BATCH_FINE : SPI_BATCH_RELEASE_OUTSIDE_FRAME;
    case SPI_BATCH_GPIO: return SPI_BATCH_FINE;
    case SPI_BATCH_GPIOREAD: return op.in == NULL ? SPI_BATCH_NO_BUFFER : SPI_BATCH_FINE;
    case SPI_BATCH_DELAY:
        if (op.size > SPI_BATCH_MAX_DELAY_US) {
            return SPI_BATCH_BAD_DELAY;
        }
        return inFrame ? SPI_BATCH_DELAY_IN_FRAME : SPI_BATCH_FINE;
    case SPI_BATCH_POLL:
        if (op.in == NULL) {
            return SPI_BATCH_NO_BUFFER;
        }
        return inFrame ? SPI_BATCH_POLL_IN_FRAME : SPI_BATCH_FINE;
    case SPI_BATCH_WAITPIN: {
        uint8_t outputs = (uint8_t)((pins & 0xFF) | Spi_CsMask(configOptions));
        return (outputs & SPI_PIN_GPIOL1) ? SPI_BATCH_PIN_NOT_INPUT : SPI_BATCH_FINE;
    }
    default: return SPI_BATCH_BAD_KIND;
    }
}

/*
 * checkOps --
 *	Takes the ops and the channel's configuration; walks the frames and
 *	returns the first problem with its index in *index, or SPI_BATCH_FINE.
 */
SPI_BatchProblem checkOps(const SPI_BatchOp *ops, uint32_t count, const ChannelConfig *config, uint32_t *index)
{
    bool inFrame = false;
    uint32_t openedAt = 0;
    for (uint32_t i = 0; i < count; i++) {
        SPI_BatchProblem problem = checkOp(ops[i], inFrame, config->currentPins, config->configOptions);
        if (problem != SPI_BATCH_FINE) {
            *index = i;
            return problem;
        }
        if (ops[i].kind == SPI_BATCH_SELECT) {
            inFrame = true;
            openedAt = i;
        } else if (ops[i].kind == SPI_BATCH_RELEASE) {
            inFrame = false;
        }
    }
    if (inFrame) {
        *index = openedAt;
        return SPI_BATCH_FRAME_OPEN;
    }
    return SPI_BATCH_FINE;
}

/*
 * Runner --
 *	One batch on its way: the ops, the cursor (op and progress inside it),
 *	the low-byte pin state the engine will have, the poll in progress and
 *	the segment being built.
 */
class Runner {
public:
    Runner(DeviceHandle handle, ChannelConfig *config, SPI_BatchOp *ops, uint32_t count, uint32_t timeoutMs,
           SPI_BatchResult *result)
        : handle_(handle), config_(config), ops_(ops), count_(count), timeoutMs_(timeoutMs), result_(result),
          pins_(config->currentPins)
    {
        double bytesPerMs = actualSck(config->clockRate) / 8000.0;
        double limit = bytesPerMs * kMaxWindowMs;
        maxWindow_ = limit >= SPI_BATCH_ANSWER_CAP ? SPI_BATCH_ANSWER_CAP
                                                   : (limit < kMinWindow ? kMinWindow : (uint32_t)limit);
    }

    FT_STATUS run();
    uint32_t encodeOnly(uint64_t *bytes);

private:
    uint8_t *grow(size_t n);
    void emitPins(void) { Spi_BuildPinState(grow(SPI_PIN_COMMAND_SIZE), pins_); }
    void emitSelect(void);
    void emitRelease(void);
    void advance(void);
    bool roomFor(uint32_t answers) const { return answers_ + answers <= SPI_BATCH_ANSWER_CAP; }
    void addSink(SinkKind kind, uint32_t offset, uint32_t length, uint8_t bits = 0);
    bool encodeData(const SPI_BatchOp &op);
    bool encodeBits(const SPI_BatchOp &op);
    void encodeDelay(const SPI_BatchOp &op);
    bool encodePollWindow(const SPI_BatchOp &op);
    void encodeSegment(Segment &segment);
    uint32_t opTimeout(const SPI_BatchOp &op) const { return op.timeoutMs != 0 ? op.timeoutMs : timeoutMs_; }
    FT_STATUS send(const Segment &segment);
    FT_STATUS complete(const Segment &segment);
    FT_STATUS readAnswers(const Segment &segment, uint64_t deadline);
    void distribute(const Segment &segment);
    bool finishWindow(const Segment &segment);
    bool completeBefore(const Segment &segment, uint32_t opIndex);
    FT_STATUS failAtEnd(const Segment &segment, SPI_BatchFailure failure, FT_STATUS status, bool resetEngine);
    FT_STATUS failWith(SPI_BatchFailure failure, uint32_t opIndex, FT_STATUS status, bool resetEngine);

    DeviceHandle handle_;
    ChannelConfig *config_;
    SPI_BatchOp *ops_;
    uint32_t count_;
    uint32_t timeoutMs_;
    SPI_BatchResult *result_;

    uint32_t op_ = 0;       /* next op to encode */
    uint32_t progress_ = 0; /* bytes or bits of op_ already encoded */
    uint16_t pins_;         /* low-byte state after what has been encoded */
    bool afterRelease_ = false;

    bool polling_ = false; /* ops_[op_] is a poll with windows sent */
    uint32_t window_ = 0;  /* length of the next window */
    uint32_t polled_ = 0;  /* status bytes of this poll already looked at */
    uint64_t pollDeadline_ = 0;
    uint32_t maxWindow_;

    /* The segment being encoded. */
    std::vector<uint8_t> bytes_;
    std::vector<Sink> sinks_;
    uint32_t answers_ = 0;
    SegmentEnd end_ = SegmentEnd::Done;
    uint32_t endOp_ = 0;

    std::vector<uint8_t> answerBuffer_;
    Segment segments_[2];
};

/*
 * Runner::grow --
 *	Takes a byte count; returns room for that many command bytes at the
 *	end of the segment.
 */
uint8_t *Runner::grow(size_t n)
{
    size_t at = bytes_.size();
    bytes_.resize(at + n);
    return bytes_.data() + at;
}

/*
 * Runner::emitSelect / emitRelease --
 *	Chip select to active / inactive. A select right after a release in
 *	the same write first repeats the released state, so the select stays
 *	inactive for SPI_BATCH_CS_GAP_COMMANDS pin commands.
 */
void Runner::emitSelect(void)
{
    if (afterRelease_) {
        for (unsigned i = 1; i < SPI_BATCH_CS_GAP_COMMANDS; i++) {
            emitPins();
        }
    }
    pins_ = Spi_CsPinState(pins_, config_->configOptions, true);
    emitPins();
    afterRelease_ = false;
}

void Runner::emitRelease(void)
{
    pins_ = Spi_CsPinState(pins_, config_->configOptions, false);
    emitPins();
    afterRelease_ = true;
}

void Runner::advance(void)
{
    op_++;
    progress_ = 0;
}

void Runner::addSink(SinkKind kind, uint32_t offset, uint32_t length, uint8_t bits)
{
    sinks_.push_back(Sink{kind, op_, offset, length, bits});
    answers_ += length;
}

/*
 * Runner::encodeData --
 *	Encodes what is left of a byte-unit write, read or full-duplex op, in
 *	commands of at most 65536 bytes. Returns false when the answer cap
 *	stopped it before its end.
 */
bool Runner::encodeData(const SPI_BatchOp &op)
{
    SpiOperation kind = op.kind == SPI_BATCH_WRITE  ? OP_WRITE_BYTES
                        : op.kind == SPI_BATCH_READ ? OP_READ_BYTES
                                                    : OP_READWRITE_BYTES;
    uint8_t opcode = Spi_Opcode(kind, config_->configOptions);
    bool answers = op.kind != SPI_BATCH_WRITE;
    while (progress_ < op.size) {
        uint32_t piece = op.size - progress_;
        if (piece > SPI_MAX_BYTES_PER_COMMAND) {
            piece = SPI_MAX_BYTES_PER_COMMAND;
        }
        if (answers) {
            uint32_t room = SPI_BATCH_ANSWER_CAP - answers_;
            if (room == 0) {
                return false;
            }
            piece = piece < room ? piece : room;
        }
        Spi_BuildShiftHeader(grow(SPI_SHIFT_HEADER_SIZE), opcode, piece);
        /* A read's `out` is not looked at: its command carries no data. */
        if (op.kind != SPI_BATCH_READ) {
            memcpy(grow(piece), op.out + progress_, piece);
        }
        if (answers) {
            addSink(SINK_COPY, progress_, piece);
        }
        progress_ += piece;
    }
    return true;
}

/*
 * Runner::encodeBits --
 *	Encodes what is left of a bit-unit op, one command per chunk of up to
 *	8 bits; every reading chunk is answered by one byte. Returns false
 *	when the answer cap stopped it before its end.
 */
bool Runner::encodeBits(const SPI_BatchOp &op)
{
    SpiOperation kind = op.kind == SPI_BATCH_WRITE  ? OP_WRITE_BITS
                        : op.kind == SPI_BATCH_READ ? OP_READ_BITS
                                                    : OP_READWRITE_BITS;
    uint8_t opcode = Spi_Opcode(kind, config_->configOptions);
    while (progress_ < op.size) {
        uint8_t bits = (uint8_t)(op.size - progress_ > 7 ? 8 : op.size - progress_);
        uint32_t index = progress_ / 8;
        if (op.kind != SPI_BATCH_WRITE && !roomFor(1)) {
            return false;
        }
        Spi_BuildBitShift(grow(SPI_BIT_SHIFT_SIZE), opcode, bits);
        if (op.kind != SPI_BATCH_READ) {
            *grow(1) = op.out[index];
        }
        if (op.kind != SPI_BATCH_WRITE) {
            addSink(SINK_BIT_CHUNK, index, 1, bits);
        }
        progress_ += bits;
    }
    return true;
}

/*
 * Runner::encodeDelay --
 *	Encodes a delay as idle clocks at the channel's SCK, rounded up.
 */
void Runner::encodeDelay(const SPI_BatchOp &op)
{
    double exact = (double)op.size * actualSck(config_->clockRate) / 1e6;
    uint64_t clocks = (uint64_t)exact;
    if ((double)clocks < exact) {
        clocks++;
    }
    while (clocks > 0) {
        uint32_t want = clocks > SPI_MAX_CLOCKS_PER_COMMAND ? SPI_MAX_CLOCKS_PER_COMMAND : (uint32_t)clocks;
        uint8_t command[3];
        uint32_t given = 0;
        size_t length = Spi_BuildClocks(command, want, &given);
        memcpy(grow(length), command, length);
        clocks -= given;
    }
}

/*
 * Runner::encodePollWindow --
 *	Encodes one window of the poll at the cursor: select, the opcode, the
 *	window's status reads, release. Starts the poll (first window, time
 *	limit) when it has not started. Returns false, encoding nothing, when
 *	the window does not fit under the cap after the answers already in
 *	the segment.
 */
bool Runner::encodePollWindow(const SPI_BatchOp &op)
{
    if (!polling_) {
        uint32_t learned = learnedWindow(handle_, op, pollCause(ops_, op_));
        window_ = learned != 0 ? learned : SPI_BATCH_POLL_FIRST_WINDOW;
        window_ = window_ > maxWindow_ ? maxWindow_ : window_;
        polled_ = 0;
        pollDeadline_ = nowMs() + opTimeout(op);
        polling_ = true;
    }
    if (!roomFor(window_)) {
        if (answers_ > 0) {
            return false;
        }
        window_ = SPI_BATCH_ANSWER_CAP;
    }
    emitSelect();
    uint8_t *p = grow(SPI_SHIFT_HEADER_SIZE + 1);
    Spi_BuildShiftHeader(p, Spi_Opcode(OP_WRITE_BYTES, config_->configOptions), 1);
    p[SPI_SHIFT_HEADER_SIZE] = op.opcode;
    Spi_BuildShiftHeader(grow(SPI_SHIFT_HEADER_SIZE), Spi_Opcode(OP_READ_BYTES, config_->configOptions), window_);
    addSink(SINK_WINDOW, 0, window_);
    emitRelease();
    return true;
}

/*
 * Runner::encodeSegment --
 *	Encodes ops from the cursor into one segment, until the end of the
 *	batch, a poll window, a wait or the answer cap; the segment's write
 *	ends in 0x87 when it has answers. Stores it in `segment`.
 */
void Runner::encodeSegment(Segment &segment)
{
    bytes_.swap(segment.bytes);
    sinks_.swap(segment.sinks);
    bytes_.clear();
    sinks_.clear();
    answers_ = 0;
    segment.firstOp = op_;
    afterRelease_ = false;
    end_ = SegmentEnd::Done;
    while (op_ < count_ && end_ == SegmentEnd::Done) {
        const SPI_BatchOp &op = ops_[op_];
        switch (op.kind) {
        case SPI_BATCH_SELECT:
            emitSelect();
            advance();
            break;
        case SPI_BATCH_RELEASE:
            emitRelease();
            advance();
            break;
        case SPI_BATCH_WRITE:
        case SPI_BATCH_READ:
        case SPI_BATCH_XFER:
            if ((op.flags & SPI_BATCH_BITS) ? encodeBits(op) : encodeData(op)) {
                advance();
            } else {
                end_ = SegmentEnd::Cap;
            }
            break;
        case SPI_BATCH_GPIO:
            Spi_BuildPins(grow(SPI_PIN_COMMAND_SIZE), op.level, op.direction, true);
            advance();
            break;
        case SPI_BATCH_GPIOREAD:
            if (!roomFor(1)) {
                end_ = SegmentEnd::Cap;
                break;
            }
            *grow(1) = SPI_CMD_GET_HIGH;
            addSink(SINK_BYTE, 0, 1);
            advance();
            break;
        case SPI_BATCH_DELAY:
            encodeDelay(op);
            advance();
            break;
        case SPI_BATCH_POLL:
            if (encodePollWindow(op)) {
                end_ = SegmentEnd::Window;
                endOp_ = op_;
            } else {
                end_ = SegmentEnd::Cap;
            }
            break;
        case SPI_BATCH_WAITPIN:
            if (!roomFor(1)) {
                end_ = SegmentEnd::Cap;
                break;
            }
            *grow(1) = (op.flags & SPI_BATCH_HIGH) ? SPI_CMD_WAIT_L1_HIGH : SPI_CMD_WAIT_L1_LOW;
            *grow(1) = SPI_CMD_GET_LOW;
            addSink(SINK_MARKER, 0, 1);
            end_ = SegmentEnd::Wait;
            endOp_ = op_;
            advance();
            break;
        }
    }
    if (answers_ > 0) {
        *grow(1) = SPI_CMD_SEND_IMMEDIATE;
    }
    bytes_.swap(segment.bytes);
    sinks_.swap(segment.sinks);
    segment.answers = answers_;
    segment.lastOp = op_;
    segment.endOp = endOp_;
    segment.end = end_;
    segment.pins = pins_;
}

/*
 * Runner::readAnswers --
 *	Reads the segment's answers into the answer buffer, reading again
 *	after a short read until all have come or the deadline has passed.
 *	Returns FT_OK (result_->received tells how many came) or the failing
 *	read's status.
 */
FT_STATUS Runner::readAnswers(const Segment &segment, uint64_t deadline)
{
    uint32_t answers = segment.answers;
    answerBuffer_.resize(answers);
    uint32_t got = 0;
    for (;;) {
        uint32_t count = 0;
        FT_STATUS status =
            FT_Channel_Read(CHANNEL_PROTOCOL_SPI, handle_, answers - got, answerBuffer_.data() + got, &count);
        if (status != FT_OK) {
            result_->received = got;
            return status;
        }
        got += count <= answers - got ? count : answers - got;
        if (got == answers || nowMs() >= deadline) {
            break;
        }
        if (count == 0) {
            usleep(kRetrySleepUs);
        }
    }
    result_->expected = answers;
    result_->received = got;
    return FT_OK;
}

/*
 * Runner::distribute --
 *	Hands every answer range of the segment to its op.
 */
void Runner::distribute(const Segment &segment)
{
    const uint8_t *p = answerBuffer_.data();
    for (const Sink &sink : segment.sinks) {
        SPI_BatchOp &op = ops_[sink.op];
        switch (sink.kind) {
        case SINK_COPY: memcpy(op.in + sink.offset, p, sink.length); break;
        case SINK_BIT_CHUNK: op.in[sink.offset] = sink.bits < 8 ? (uint8_t)(p[0] << (8 - sink.bits)) : p[0]; break;
        case SINK_BYTE: op.in[0] = p[0]; break;
        case SINK_WINDOW:
        case SINK_MARKER: break;
        }
        p += sink.length;
    }
}

/*
 * Runner::completeBefore --
 *	Takes a segment whose answers came only in part and an op of it;
 *	when every answer of the segment's ops before that op has come, hands
 *	those out, marks the ops done and returns true (the ops before a wait
 *	that never ended have run). Returns false otherwise, nothing changed.
 */
bool Runner::completeBefore(const Segment &segment, uint32_t opIndex)
{
    Segment head;
    uint32_t needed = 0;
    for (const Sink &sink : segment.sinks) {
        if (sink.op >= opIndex) {
            break;
        }
        head.sinks.push_back(sink);
        needed += sink.length;
    }
    if (result_->received < needed) {
        return false;
    }
    distribute(head);
    for (uint32_t i = segment.firstOp; i < opIndex; i++) {
        ops_[i].done = 1;
    }
    return true;
}

/*
 * Runner::failAtEnd --
 *	A failure of the poll window or wait a segment ends at: names that op
 *	when the ops before it in the segment are complete (completeBefore),
 *	else the segment's first op. Returns failWith's status.
 */
FT_STATUS Runner::failAtEnd(const Segment &segment, SPI_BatchFailure failure, FT_STATUS status, bool resetEngine)
{
    uint32_t at = completeBefore(segment, segment.endOp) ? segment.endOp : segment.firstOp;
    return failWith(failure, at, status, resetEngine);
}

/*
 * Runner::finishWindow --
 *	Looks at the status bytes of the segment's poll window (its last
 *	sink). When one satisfies the poll: stores it, marks the poll done,
 *	learns the window and moves the cursor on; returns true. Otherwise
 *	doubles the next window and returns false.
 */
bool Runner::finishWindow(const Segment &segment)
{
    const Sink &sink = segment.sinks.back();
    const uint8_t *status = answerBuffer_.data() + (segment.answers - sink.length);
    SPI_BatchOp &op = ops_[sink.op];
    for (uint32_t i = 0; i < sink.length; i++) {
        if ((status[i] & op.mask) == op.value) {
            uint32_t needed = polled_ + i + 1;
            uint32_t learned = needed + needed / 8 + kMinWindow;
            rememberWindow(handle_, op, pollCause(ops_, sink.op), learned > maxWindow_ ? maxWindow_ : learned);
            op.in[0] = status[i];
            op.done = 1;
            polling_ = false;
            advance();
            return true;
        }
    }
    polled_ += sink.length;
    window_ = window_ * 2 > maxWindow_ ? maxWindow_ : window_ * 2;
    return false;
}

/*
 * Runner::failWith --
 *	Records a failure at an op and brings the channel back: purges both
 *	buffers (or, after a wait that timed out, resets and re-synchronises
 *	the engine), releases chip select and writes the low-byte pins as the
 *	stored state says. Returns `status`; the statuses of the recovery
 *	steps are not looked at.
 */
FT_STATUS Runner::failWith(SPI_BatchFailure failure, uint32_t opIndex, FT_STATUS status, bool resetEngine)
{
    result_->failure = failure;
    result_->opIndex = opIndex;
    if (resetEngine) {
        FT_InitChannel(CHANNEL_PROTOCOL_SPI, handle_, config_->clockRate, config_->latencyTimer,
                       config_->configOptions);
    } else {
        Mid_PurgeDevice(handle_);
    }
    config_->currentPins = Spi_CsPinState(config_->currentPins, config_->configOptions, false);
    uint8_t command[SPI_PIN_COMMAND_SIZE];
    Spi_BuildPinState(command, config_->currentPins);
    uint32_t written = 0;
    FT_Channel_Write(CHANNEL_PROTOCOL_SPI, handle_, sizeof command, command, &written);
    return fail(status);
}

/*
 * Runner::send --
 *	Writes a segment. A poll's time limit counts from the write of its
 *	first window, which may have been encoded while the segment before
 *	was still being read. Returns the write's status.
 */
FT_STATUS Runner::send(const Segment &segment)
{
    if (segment.end == SegmentEnd::Window && polled_ == 0) {
        pollDeadline_ = nowMs() + opTimeout(ops_[segment.endOp]);
    }
    uint32_t written = 0;
    FT_STATUS status = FT_Channel_Write(CHANNEL_PROTOCOL_SPI, handle_, (uint32_t)segment.bytes.size(),
                                        segment.bytes.data(), &written);
    if (status == FT_OK) {
        /* From here on the engine holds the pins the segment leaves. */
        config_->currentPins = segment.pins;
    }
    return status;
}

/*
 * Runner::complete --
 *	Reads a written segment's answers, hands them out and marks its ops
 *	done; after a poll window, looks at the status bytes. Returns FT_OK or
 *	the status of the failure it has recorded (see failWith).
 */
FT_STATUS Runner::complete(const Segment &segment)
{
    FT_STATUS status = FT_OK;
    if (segment.answers > 0) {
        bool wait = segment.end == SegmentEnd::Wait;
        uint32_t limit = wait ? opTimeout(ops_[segment.endOp]) : timeoutMs_;
        /* The driver's read time-out follows a wait's shorter limit, and a
         * longer batch limit (a slow clock's): a read that ran out at the
         * usual one would end a long segment short while the engine still
         * clocks it. */
        bool ownLimit = wait ? limit < SPI_BATCH_DEFAULT_TIMEOUT_MS : limit > SPI_BATCH_DEFAULT_TIMEOUT_MS;
        result_->expected = segment.answers;
        result_->received = 0;
        if (ownLimit && (status = Mid_SetDeviceTimeOut(handle_, limit, SPI_BATCH_DEFAULT_TIMEOUT_MS)) != FT_OK) {
            return failAtEnd(segment, SPI_BATCH_DRIVER, status, false);
        }
        status = readAnswers(segment, nowMs() + limit);
        if (status != FT_OK) {
            return wait ? failAtEnd(segment, SPI_BATCH_DRIVER, status, false)
                        : failWith(SPI_BATCH_DRIVER, segment.firstOp, status, false);
        }
        if (result_->received < segment.answers) {
            if (wait) {
                return failAtEnd(segment, SPI_BATCH_TIMEOUT, FT_IO_ERROR, true);
            }
            return segment.end == SegmentEnd::Window
                       ? failAtEnd(segment, SPI_BATCH_SHORT, FT_IO_ERROR, false)
                       : failWith(SPI_BATCH_SHORT, segment.firstOp, FT_IO_ERROR, false);
        }
        if (ownLimit && (status = Mid_SetDeviceTimeOut(handle_, SPI_BATCH_DEFAULT_TIMEOUT_MS,
                                                       SPI_BATCH_DEFAULT_TIMEOUT_MS)) != FT_OK) {
            return failAtEnd(segment, SPI_BATCH_DRIVER, status, false);
        }
        distribute(segment);
    }
    uint32_t through = segment.end == SegmentEnd::Window ? segment.endOp : segment.lastOp;
    for (uint32_t i = segment.firstOp; i < through; i++) {
        ops_[i].done = 1;
    }
    result_->segments++;
    if (segment.end == SegmentEnd::Window && !finishWindow(segment) && nowMs() >= pollDeadline_) {
        return failWith(SPI_BATCH_TIMEOUT, segment.endOp, FT_IO_ERROR, false);
    }
    return FT_OK;
}

/*
 * Runner::run --
 *	Sends the batch segment by segment and hands out the answers. A
 *	segment that ended at the answer cap has nothing the host must look
 *	at, so the next segment is encoded and, unless it ends at a poll
 *	window or a wait, written before the capped one is read: the engine
 *	clocks on while the host reads, with at most two segments' answers in
 *	flight. Returns FT_OK or the failure's status (see failWith); a
 *	failure leaves the ops before `opIndex` done, so an ahead write that
 *	fails stops at the first op of the segment not yet read.
 */
FT_STATUS Runner::run()
{
    Segment *current = &segments_[0];
    Segment *next = &segments_[1];
    bool currentSent = false;
    if (op_ == count_) {
        result_->opIndex = count_;
        return FT_OK;
    }
    encodeSegment(*current);
    for (;;) {
        FT_STATUS status;
        if (!currentSent && (status = send(*current)) != FT_OK) {
            return failWith(SPI_BATCH_DRIVER, current->firstOp, status, false);
        }
        bool nextEncoded = false, nextSent = false;
        if (current->end == SegmentEnd::Cap && op_ < count_) {
            encodeSegment(*next);
            nextEncoded = true;
            if (next->end == SegmentEnd::Cap || next->end == SegmentEnd::Done) {
                if ((status = send(*next)) != FT_OK) {
                    return failWith(SPI_BATCH_DRIVER, current->firstOp, status, false);
                }
                nextSent = true;
            }
        }
        if ((status = complete(*current)) != FT_OK) {
            return status;
        }
        if (!nextEncoded) {
            if (op_ == count_) {
                break;
            }
            encodeSegment(*next);
        }
        Segment *done = current;
        current = next;
        next = done;
        currentSent = nextSent;
    }
    result_->opIndex = count_;
    return FT_OK;
}

/*
 * Runner::encodeOnly --
 *	Encodes the whole batch as run() would, sending nothing: every poll is
 *	taken as satisfied by its first window and every wait as ended.
 *	Stores the command bytes of all segments in *bytes; returns the number
 *	of segments.
 */
uint32_t Runner::encodeOnly(uint64_t *bytes)
{
    uint32_t segments = 0;
    *bytes = 0;
    while (op_ < count_) {
        encodeSegment(segments_[0]);
        *bytes += segments_[0].bytes.size();
        segments++;
        if (end_ == SegmentEnd::Window) {
            polling_ = false;
            advance();
        }
    }
    return segments;
}

/*
 * checkDelays --
 *	Takes the ops, where to put a problem and its index; when the ops
 *	hold a DELAY, asks the device type once and refuses the first DELAY
 *	on the full-speed type, whose engine has no idle-clock commands (it
 *	would take 0x8F/0x8E as bad commands and their length bytes as
 *	commands). Returns FT_OK, or the status of a failed query.
 */
FT_STATUS checkDelays(DeviceHandle handle, const SPI_BatchOp *ops, uint32_t count, SPI_BatchProblem *problem,
                      uint32_t *index)
{
    for (uint32_t i = 0; i < count; i++) {
        if (ops[i].kind != SPI_BATCH_DELAY) {
            continue;
        }
        uint32_t deviceType = 0;
        FT_STATUS status = Mid_GetFtDeviceType(handle, &deviceType);
        if (status != FT_OK) {
            return status;
        }
        if (deviceType == kFullSpeedType) {
            *problem = SPI_BATCH_DELAY_FULL_SPEED;
            *index = i;
        }
        return FT_OK;
    }
    return FT_OK;
}

/*
 * prepare --
 *	The steps SPI_Batch and SPI_BatchCheck share: clears the result and
 *	the ops' done flags, finds the channel's configuration and checks the
 *	ops. Returns FT_OK with *configPtr set, FT_OTHER_ERROR without a
 *	stored configuration, or FT_INVALID_PARAMETER for a refused array.
 */
FT_STATUS prepare(DeviceHandle handle, const SPI_BatchOp *ops, uint32_t count, SPI_BatchResult *result,
                  ChannelConfig **configPtr)
{
    memset(result, 0, sizeof *result);
    result->opIndex = 0;
    ChannelConfig *config = NULL;
    if (SPI_GetChannelConfig(handle, &config) != FT_OK) {
        result->failure = SPI_BATCH_DRIVER;
        return fail(FT_OTHER_ERROR);
    }
    uint32_t index = 0;
    SPI_BatchProblem problem = checkOps(ops, count, config, &index);
    if (problem == SPI_BATCH_FINE) {
        FT_STATUS status = checkDelays(handle, ops, count, &problem, &index);
        if (status != FT_OK) {
            result->failure = SPI_BATCH_DRIVER;
            return fail(status);
        }
    }
    if (problem != SPI_BATCH_FINE) {
        result->failure = SPI_BATCH_INVALID;
        result->problem = problem;
        result->opIndex = index;
        return fail(FT_INVALID_PARAMETER);
    }
    *configPtr = config;
    return FT_OK;
}

} /* namespace */

/* Returns FT_INVALID_PARAMETER from the calling operation after the message
 * when `pointer` is null; line and name are those of the check. */
#define BATCH_RETURN_IF_NULL(pointer)                                                                             \
    do {                                                                                                          \
        if ((pointer) == NULL) {                                                                                  \
            printf("%s:%d:%s(): NULL expression encountered\n", kSourcePath, __LINE__, __func__);                 \
            return FT_INVALID_PARAMETER;                                                                          \
        }                                                                                                         \
    } while (0)

/*
 * Spi_BatchForgetChannel --
 *	Takes a handle; drops the poll windows learned on it.
 */
void Spi_BatchForgetChannel(DeviceHandle handle)
{
    InfraLockGuard guard(INFRA_LOCK_POLL_MEMORY);
    for (PollMemory &m : gPollMemory) {
        if (m.handle == handle) {
            m.window = 0;
        }
    }
}

/*
 * Spi_BatchEncode --
 *	Takes a channel, ops and where to store the command bytes and the
 *	segments; checks the ops and encodes them as SPI_Batch does, without
 *	a driver call (polls satisfied by their first window, waits ended).
 *	Returns FT_OK, FT_OTHER_ERROR or FT_INVALID_PARAMETER.
 */
FT_STATUS Spi_BatchEncode(DeviceHandle handle, SPI_BatchOp *ops, uint32_t count, uint64_t *bytes,
                          uint32_t *segments)
{
    SPI_BatchResult result;
    ChannelConfig *config = NULL;
    FT_STATUS status = prepare(handle, ops, count, &result, &config);
    if (status != FT_OK) {
        return status;
    }
    Runner runner(handle, config, ops, count, SPI_BATCH_DEFAULT_TIMEOUT_MS, &result);
    *segments = runner.encodeOnly(bytes);
    return FT_OK;
}

/*
 * SPI_BatchCheck --
 *	Takes a channel, ops and a result record; checks the ops as SPI_Batch
 *	does before sending. Returns FT_OK, FT_OTHER_ERROR or
 *	FT_INVALID_PARAMETER with the result filled.
 */
FT_STATUS SPI_BatchCheck(DeviceHandle handle, const SPI_BatchOp *ops, uint32_t count, SPI_BatchResult *result)
{
    BATCH_RETURN_IF_NULL(handle);
    BATCH_RETURN_IF_NULL(result);
    if (count > 0) {
        BATCH_RETURN_IF_NULL(ops);
    }
    ChannelConfig *config = NULL;
    FT_STATUS status = prepare(handle, ops, count, result, &config);
    if (status == FT_OK) {
        result->opIndex = count;
    }
    return status;
}

/*
 * SPI_Batch --
 *	Takes a channel, ops, the batch's time limit and a result record;
 *	checks the ops, then runs them segment by segment. Returns FT_OK or the
 *	status of what failed, with the result record telling where.
 */
FT_STATUS SPI_Batch(DeviceHandle handle, SPI_BatchOp *ops, uint32_t count, uint32_t timeoutMs,
                    SPI_BatchResult *result)
{
    BATCH_RETURN_IF_NULL(handle);
    BATCH_RETURN_IF_NULL(result);
    if (count > 0) {
        BATCH_RETURN_IF_NULL(ops);
    }
    for (uint32_t i = 0; i < count; i++) {
        ops[i].done = 0;
    }
    ChannelConfig *config = NULL;
    FT_STATUS status = prepare(handle, ops, count, result, &config);
    if (status != FT_OK) {
        return status;
    }
    Runner runner(handle, config, ops, count, timeoutMs == 0 ? SPI_BATCH_DEFAULT_TIMEOUT_MS : timeoutMs, result);
    return runner.run();
}

/*
 * SPI_BatchProblemText --
 *	Takes an SPI_BatchProblem; returns its text ("unknown problem" for
 *	values outside the enumeration).
 */
const char *SPI_BatchProblemText(uint32_t problem)
{
    return problem < SPI_BATCH_PROBLEM_COUNT ? kProblemTexts[problem] : "unknown problem";
}
