/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * fuzz_spi.cpp --
 *
 *	libFuzzer target over the SPI master library's entry points, on the
 *	stand-in driver. Every input is decoded into a sequence of library
 *	calls with their arguments, batches of ops among them, mixed with
 *	faults switched on in the emulator (failing driver calls, short reads
 *	and writes, phantom queue bytes, bad-command answer modes). After
 *	every call the harness checks what a caller may rely on:
 *	  - chip select is where the call leaves it: released after a
 *	    successful transfer that asked for the release, asserted after one
 *	    that asked only for the assertion, as toggled by a successful
 *	    SPI_ToggleCS, released after SPI_IsBusy (unless a fault could have
 *	    made its ignored release fail). A failing call may leave it where
 *	    it was, but never leaves the engine inside a command: a write the
 *	    driver failed or took only in part is followed by a purge of the
 *	    transmit buffer, so the next call's commands are taken as
 *	    commands and the checks go on at once. Only while FT_Purge itself
 *	    may fail (a fault names it, or every function) does a failing
 *	    call stop the checks of its channel, as a failing
 *	    SPI_InitChannel does, until the next successful one;
 *	  - counts never exceed the size asked for;
 *	  - a batch is refused exactly as SPI_BatchCheck refuses it, with no
 *	    driver call (a DELAY on the full-speed chip: one query of the
 *	    device type; each call makes its own, so a fault may fail the
 *	    batch's query after the check's went through, and the batch then
 *	    fails with that status, nothing sent); one that ran has every op
 *	    done; one that failed has every op before where it stopped done
 *	    and chip select released;
 *	  - over the loopback wire, a full-duplex transfer brings back what it
 *	    sent when no fault is armed;
 *	  - when the input ends, closing every channel leaves the library's
 *	    channel list empty (the sanitizers check that nothing leaks).
 *	The library's sleeps return at once in this build (VELKORIN_NO_SLEEP).
 *
 *	Input layout: a sequence of steps, each an opcode byte (from 0xE0 a
 *	batch, below that modulo the number of the other steps) and its
 *	argument bytes; missing argument bytes read as 0. With FUZZ_SPI_STEPS set in the environment every step is
 *	printed with its status, to follow a crashing input.
 */
#include <algorithm>
#include <cstddef>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define D2XX_DRIVER_SIDE
#include "d2xx.h"
#include "d2xxsim.h"
#include "infra.h"
#include "spi_batch.h"
#include "spi_master.h"

namespace {

/* Two channels: a hi-speed one with a flash on DBUS3, a register file on
 * DBUS4 and a loopback wire on DBUS5; a full-speed one with a register
 * file in mode 3 and an active-high select on DBUS6. */
const char DeviceList[] = R"({"devices":[
  {"type":8,"locid":"0x11","spi":[{"cs":3,"model":"flash","size":4096,"busyreads":2},
                                  {"cs":4,"model":"regs"},{"cs":5,"model":"loopback"}]},
  {"type":4,"locid":"0x21","spi":[{"cs":3,"model":"loopback"},{"cs":6,"model":"regs","mode":3,"csactive":"high"}]}
]})";
constexpr int DeviceCount = 2;
/* The list position of the full-speed device, which has no idle-clock
 * commands. */
constexpr int FullSpeedPosition = 1;

/* Longest input looked at; most bytes, and most bits, one transfer moves
 * (bit units go through one command per byte, each a round trip). */
constexpr size_t MaxInput = 2048;
constexpr uint32_t MaxTransfer = 1024;
constexpr uint32_t MaxBits = 80;
/* Channel slots the harness keeps (a closed slot keeps its stale handle). */
constexpr int Slots = 3;
/* Most ops of one batch; most bytes (bits: eight times as many) of a
 * batch data op; longest DELAY; longest time limit, in ms (never 0, which
 * would mean the driver's 5 s). A poll that is never satisfied runs until
 * its limit on the host's clock (this build does not sleep), so every ms
 * of limit is a ms of the fuzzer's time spent on one path; at the default
 * clock the windows double to their cap (20 ms of clocking) within 1 ms. */
constexpr uint32_t MaxBatchOps = 8;
constexpr uint32_t MaxBatchBytes = 512;
constexpr uint32_t MaxBatchDelayUs = 2000;
constexpr uint32_t MaxBatchTimeoutMs = 4;

/* A fault names one of the loader's driver functions (its table's slots),
 * or, one past the last slot, every function. */
constexpr int FunctionCount = D2XX_SLOT_COUNT + 1;

/* Takes a number; returns the driver function name a fault gets from it. */
const char *faultFunction(uint8_t arg)
{
    const char *name = Infra_DriverFunctionName(arg % FunctionCount);
    return name != nullptr ? name : "*";
}

/* What the harness expects of the chip-select line of a channel. */
enum class Select { Unknown, Active, Inactive };

/* One channel as the harness sees it. */
struct Slot {
    bool open = false;
    bool initialised = false;
    int position = -1;
    DeviceHandle handle = nullptr;
    uint32_t options = 0; /* configOptions last given to the library */
    Select select = Select::Unknown;
    bool synced = false; /* the engine is at a command boundary */
    bool clean = false;  /* nor any fault armed: answers are the device's */
};

/* The input being decoded. */
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t word(int bytes)
    {
        uint32_t value = 0;
        for (int i = 0; i < bytes; i++) {
            value |= static_cast<uint32_t>(byte()) << (8 * i);
        }
        return value;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

/* True when the steps are printed. */
bool ShowSteps = false;

/* Takes a format and its values; prints one step when asked to. */
void showStep(const char *format, ...)
{
    if (!ShowSteps) {
        return;
    }
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

/* Takes a condition and a description; ends the process with a message
 * (which libFuzzer reports as a crash) when the condition is false. */
void require(bool condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "fuzz_spi: %s\n", what);
        abort();
    }
}

/* The harness state of one input. */
struct Harness {
    /* A fault was armed: answers may be cut short from now on. */
    void armed()
    {
        faultsArmed = true;
        for (Slot &slot : slots) {
            slot.clean = false;
        }
    }

    Slot slots[Slots];
    bool faultsArmed = false;
    bool purgeMayFail = false; /* a fault names FT_Purge, or every function */
    bool typeMayFail = false;  /* a fault names FT_GetDeviceInfo, or every function */
    std::vector<uint8_t> out = std::vector<uint8_t>(MaxTransfer);
    std::vector<uint8_t> in = std::vector<uint8_t>(MaxTransfer);
};

/* Takes a slot; returns true when its channel's select line is active on
 * the emulator's pins (an output driven to the active level). */
bool selectActive(const Slot &slot)
{
    d2xxsim::Pins pins = d2xxsim::pins(slot.position);
    uint8_t mask = static_cast<uint8_t>(0x08u << ((slot.options & SPI_CFG_CS_MASK) >> 2));
    if (!(pins.lowDir & mask)) {
        return false;
    }
    bool high = (pins.lowValue & mask) != 0;
    bool activeLow = (slot.options & SPI_CFG_CS_ACTIVELOW) != 0;
    return high != activeLow;
}

/* Takes a slot; checks its select line against what the harness expects. */
void checkSelect(const Slot &slot)
{
    if (!slot.open || !slot.synced || slot.select == Select::Unknown) {
        return;
    }
    bool active = selectActive(slot);
    require(!(slot.select == Select::Inactive && active), "chip select left active after a call that released it");
    require(!(slot.select == Select::Active && !active), "chip select not active after a call that asserted it");
}

/* Takes the harness, a slot and the status of a call on it; after a
 * failure the select line is unknown and answers are no longer the
 * device's; the engine is out of step only when the purge that follows a
 * failed write may have failed too. */
void noteStatus(const Harness &h, Slot &slot, FT_STATUS status)
{
    if (status != FT_OK) {
        slot.clean = false;
        slot.synced = slot.synced && !h.purgeMayFail;
        slot.select = Select::Unknown;
    }
}

/* Takes transfer options and a status; returns the select state the call
 * leaves behind. */
Select afterTransfer(Select before, uint32_t options, FT_STATUS status)
{
    if (status != FT_OK) {
        return Select::Unknown;
    }
    if (options & SPI_XFER_CS_DISABLE) {
        return Select::Inactive;
    }
    return (options & SPI_XFER_CS_ENABLE) ? Select::Active : before;
}

/* Takes the input; returns a slot chosen by it. */
Slot &pickSlot(Harness &h, Reader &r)
{
    return h.slots[r.byte() % Slots];
}

/* Takes ConfigOptions bits from the input: any mode and polarity, a select
 * line DBUS3-DBUS7 (the only ones the library defines). */
uint32_t optionsFrom(uint8_t byte)
{
    return (byte & 0x23u) | (static_cast<uint32_t>((byte >> 2) % 5u) << 2);
}

void stepOpen(Harness &h, Reader &r)
{
    Slot &slot = pickSlot(h, r);
    uint32_t index = r.byte() % (DeviceCount + 1);
    if (slot.open) {
        return;
    }
    DeviceHandle handle = nullptr;
    FT_STATUS status = SPI_OpenChannel(index, &handle);
    showStep("open %u -> %u", index, status);
    if (status == FT_OK) {
        slot = Slot();
        slot.open = true;
        slot.handle = handle;
        slot.position = static_cast<int>(index);
    } else if (status == FT_INSUFFICIENT_RESOURCES) {
        require(false, "SPI_OpenChannel could not add its list entry");
    }
}

void stepInit(Harness &h, Reader &r)
{
    Slot &slot = pickSlot(h, r);
    ChannelConfig config = {};
    config.clockRate = r.word(3) * 16u;
    config.latencyTimer = r.byte();
    config.configOptions = optionsFrom(r.byte());
    config.pins = r.word(4);
    if (!slot.open) {
        return;
    }
    FT_STATUS status = SPI_InitChannel(slot.handle, &config);
    showStep("init dev %d options 0x%x pins 0x%08x -> %u", slot.position, config.configOptions, config.pins,
             status);
    slot.initialised = slot.initialised || status == FT_OK;
    slot.select = Select::Unknown;
    slot.synced = status == FT_OK;
    slot.clean = status == FT_OK && !h.faultsArmed;
    if (status == FT_OK) {
        slot.options = config.configOptions; /* stored only when all went well */
        uint8_t mask = static_cast<uint8_t>(0x08u << ((config.configOptions & SPI_CFG_CS_MASK) >> 2));
        bool high = ((config.pins >> 8) & mask) != 0;
        bool activeLow = (config.configOptions & SPI_CFG_CS_ACTIVELOW) != 0;
        slot.select = high != activeLow ? Select::Active : Select::Inactive;
    }
}

/* Takes the step's kind: 0 write, 1 read, 2 full duplex. */
void stepTransfer(Harness &h, Reader &r, int kind)
{
    Slot &slot = pickSlot(h, r);
    uint32_t size = r.word(2);
    uint32_t options = r.byte() & 0x07u;
    size %= (options & SPI_XFER_SIZE_IN_BITS) ? MaxBits + 1 : MaxTransfer + 1;
    uint8_t fill = r.byte();
    if (!slot.open || !slot.initialised) {
        return;
    }
    for (uint32_t i = 0; i < size; i++) {
        h.out[i] = static_cast<uint8_t>(fill + i * 37u);
    }
    uint32_t units = size; /* bytes, or bits in bit units */
    uint32_t transferred = UINT32_MAX;
    FT_STATUS status;
    if (kind == 0) {
        status = SPI_Write(slot.handle, h.out.data(), units, &transferred, options);
    } else if (kind == 1) {
        status = SPI_Read(slot.handle, h.in.data(), units, &transferred, options);
    } else {
        status = SPI_ReadWrite(slot.handle, h.in.data(), h.out.data(), units, &transferred, options);
    }
    showStep("transfer %d dev %d size %u options %u -> %u (%u)", kind, slot.position, units, options, status,
             transferred);
    require(transferred == UINT32_MAX || transferred <= units, "transferred count above the size asked");
    bool wire = slot.position == 0 && ((slot.options & SPI_CFG_CS_MASK) >> 2) == 2 &&
                (slot.options & SPI_CFG_CS_ACTIVELOW); /* the wire's select is active low */
    if (kind == 2 && wire && status == FT_OK && slot.clean && (options & SPI_XFER_CS_ENABLE) &&
        !(options & SPI_XFER_SIZE_IN_BITS) && transferred == units) {
        require(std::equal(h.out.begin(), h.out.begin() + size, h.in.begin()),
                "the loopback wire did not bring back what was sent");
    }
    slot.select = afterTransfer(slot.select, options, status);
    noteStatus(h, slot, status);
}

void stepToggle(Harness &h, Reader &r)
{
    Slot &slot = pickSlot(h, r);
    bool state = (r.byte() & 1) != 0;
    if (!slot.open || !slot.initialised) {
        return;
    }
    FT_STATUS status = SPI_ToggleCS(slot.handle, state);
    showStep("toggle dev %d %d -> %u", slot.position, state, status);
    slot.select = state ? Select::Active : Select::Inactive;
    noteStatus(h, slot, status);
}

void stepBusy(Harness &h, Reader &r)
{
    Slot &slot = pickSlot(h, r);
    if (!slot.open || !slot.initialised) {
        return;
    }
    bool busy = false;
    FT_STATUS status = SPI_IsBusy(slot.handle, &busy);
    showStep("busy dev %d -> %u", slot.position, status);
    /* Its release is not checked by the library: a fault may have made it
     * fail while the call reports success (the purge after it then keeps
     * the engine in step, unless it failed too). */
    slot.select = h.faultsArmed ? Select::Unknown : Select::Inactive;
    slot.synced = slot.synced && !h.purgeMayFail;
    noteStatus(h, slot, status);
}

void stepBits(Harness &h, Reader &r, bool write)
{
    Slot &slot = pickSlot(h, r);
    uint8_t bits = r.byte() % 10u; /* 0 and 9 are refused */
    uint8_t data = r.byte();
    if (!slot.open || !slot.initialised) {
        return;
    }
    FT_STATUS status = write ? SPI_Write8bits(slot.handle, data, bits) : SPI_Read8bits(slot.handle, &data, bits);
    bool refused = bits == 0 || bits > 8;
    require(!refused || status == FT_INVALID_PARAMETER, "a bit count outside 1-8 was taken");
    if (!refused) {
        noteStatus(h, slot, status);
    }
}

void stepChangeCs(Harness &h, Reader &r)
{
    Slot &slot = pickSlot(h, r);
    uint32_t options = optionsFrom(r.byte());
    if (!slot.open || !slot.initialised) {
        return;
    }
    FT_STATUS status = SPI_ChangeCS(slot.handle, options);
    showStep("changecs dev %d options 0x%x -> %u", slot.position, options, status);
    slot.options = options; /* stored before the pins are written */
    slot.select = Select::Unknown;
    noteStatus(h, slot, status);
}

void stepClose(Harness &h, Reader &r)
{
    Slot &slot = pickSlot(h, r);
    if (!slot.open) {
        /* A stale or never-opened handle: refused, nothing touched. */
        if (slot.handle != nullptr) {
            require(SPI_CloseChannel(slot.handle) != FT_OK, "a closed handle was closed again");
        }
        return;
    }
    FT_STATUS status = SPI_CloseChannel(slot.handle);
    showStep("close dev %d -> %u", slot.position, status);
    if (status == FT_OK) {
        slot.open = false;
        slot.initialised = false;
    }
    noteStatus(h, slot, status); /* the final pins may be written already */
}

/* One batch op as decoded, with buffers of exactly the size it names (or
 * none), so that the sanitizers see any access past them. */
struct BatchOpBuffers {
    std::vector<uint8_t> out, in;
};

/* Takes the input; decodes one op of any kind (one past the last kind
 * too), its flags, its size and its buffers. */
void decodeBatchOp(Reader &r, SPI_BatchOp &op, BatchOpBuffers &buffers)
{
    op = SPI_BatchOp();
    op.kind = r.byte() % (SPI_BATCH_KIND_COUNT + 1u);
    uint8_t shape = r.byte();
    op.flags = shape & (SPI_BATCH_BITS | SPI_BATCH_HIGH);
    uint32_t size = r.word(2);
    if (op.kind == SPI_BATCH_DELAY) {
        size = (shape & 0x80) ? SPI_BATCH_MAX_DELAY_US + 1 : size % (MaxBatchDelayUs + 1);
    } else if (shape & 0x80) {
        size = SPI_BATCH_MAX_SIZE + 1u; /* refused before any buffer is used */
    } else {
        size %= (op.flags & SPI_BATCH_BITS) ? 8 * MaxBatchBytes + 1 : MaxBatchBytes + 1;
    }
    op.size = size;
    bool bits = (op.flags & SPI_BATCH_BITS) != 0;
    size_t bytes = op.kind == SPI_BATCH_DELAY || size > SPI_BATCH_MAX_SIZE ? 1 : bits ? (size + 7) / 8 : size;
    bytes = std::max<size_t>(bytes, 1); /* GPIOREAD and POLL answer one byte */
    uint8_t fill = r.byte();
    if (!(shape & 0x40)) {
        buffers.out.resize(bytes);
        for (size_t i = 0; i < bytes; i++) {
            buffers.out[i] = static_cast<uint8_t>(fill + i * 29u);
        }
        op.out = buffers.out.data();
    }
    if (!(shape & 0x20)) {
        buffers.in.assign(bytes, 0);
        op.in = buffers.in.data();
    }
    op.opcode = r.byte();
    op.mask = r.byte();
    op.value = r.byte();
    op.direction = r.byte();
    op.level = r.byte();
    op.timeoutMs = r.byte() % (MaxBatchTimeoutMs + 1);
}

/* Takes decoded ops; true when running them takes chip select (a frame or
 * a poll window): a batch that ends well ends with it released. */
bool batchSelects(const std::vector<SPI_BatchOp> &ops)
{
    for (const SPI_BatchOp &op : ops) {
        if (op.kind == SPI_BATCH_SELECT || op.kind == SPI_BATCH_POLL) {
            return true;
        }
    }
    return false;
}

/* Takes decoded ops; true when one is a DELAY. */
bool batchDelays(const std::vector<SPI_BatchOp> &ops)
{
    for (const SPI_BatchOp &op : ops) {
        if (op.kind == SPI_BATCH_DELAY) {
            return true;
        }
    }
    return false;
}

/* A batch of decoded ops. The check SPI_BatchCheck makes is the one
 * SPI_Batch makes: an array it refuses is refused alike, with no driver
 * call. A batch that ran leaves chip select released when it took it; one
 * that failed leaves it released too, unless a fault may have failed the
 * recovery's own writes (which also re-initialise the engine after a wait
 * that timed out: the checks then wait for the next initialisation). Over
 * the loopback wire a whole-byte exchange brings back what it sent. */
void stepBatch(Harness &h, Reader &r)
{
    Slot &slot = pickSlot(h, r);
    uint32_t count = 1 + r.byte() % MaxBatchOps;
    uint32_t timeoutMs = 1 + r.byte() % MaxBatchTimeoutMs;
    std::vector<SPI_BatchOp> ops(count);
    std::vector<BatchOpBuffers> buffers(count);
    for (uint32_t i = 0; i < count; i++) {
        decodeBatchOp(r, ops[i], buffers[i]);
    }
    if (!slot.open || !slot.initialised) {
        return;
    }
    for (uint32_t i = 0; i < count; i++) {
        showStep("  op %u kind %u flags %u size %u out %d in %d opcode %02x mask %02x value %02x timeout %u", i,
                 ops[i].kind, ops[i].flags, ops[i].size, ops[i].out != nullptr, ops[i].in != nullptr,
                 ops[i].opcode, ops[i].mask, ops[i].value, ops[i].timeoutMs);
    }
    SPI_BatchResult checked, result;
    FT_STATUS verdict = SPI_BatchCheck(slot.handle, ops.data(), count, &checked);
    uint64_t calls = d2xxsim::callCount();
    FT_STATUS status = SPI_Batch(slot.handle, ops.data(), count, timeoutMs, &result);
    d2xxsim::Pins pins = d2xxsim::pins(slot.position);
    showStep("batch dev %d ops %u -> %u (failure %u problem %u op %u) pins %02x/%02x", slot.position, count,
             status, result.failure, result.problem, result.opIndex, pins.lowValue, pins.lowDir);
    /* The check's query of the device type may fail by a fault; the
     * batch then goes its own way and is judged on its own. */
    bool checkFailed = verdict != FT_OK && checked.failure == SPI_BATCH_DRIVER;
    if (checkFailed && status == FT_INVALID_PARAMETER) {
        return;
    }
    /* So may the batch's own query (each call makes one) after the check's
     * went through: the batch then fails with the query's status, at op
     * 0, before anything is sent, with no op done and chip select where it
     * was. */
    if (verdict != FT_OK && !checkFailed && h.typeMayFail && checked.problem == SPI_BATCH_DELAY_FULL_SPEED &&
        status != FT_INVALID_PARAMETER) {
        require(status != FT_OK && result.failure == SPI_BATCH_DRIVER && result.opIndex == 0 &&
                    result.segments == 0,
                "a batch whose query of the device type failed did not report the query's failure");
        require(d2xxsim::callCount() - calls == 1, "a batch whose query of the device type failed went on");
        for (const SPI_BatchOp &op : ops) {
            require(op.done == 0, "an op of a batch whose query of the device type failed is done");
        }
        return;
    }
    if (verdict != FT_OK && !checkFailed) {
        require(status == verdict && result.failure == checked.failure && result.problem == checked.problem &&
                    result.opIndex == checked.opIndex,
                "SPI_Batch refused an array otherwise than SPI_BatchCheck");
        /* A DELAY is refused on the full-speed chip after one query of
         * the device type; every other refusal makes no driver call. */
        uint64_t allowed = result.problem == SPI_BATCH_DELAY_FULL_SPEED ? 1 : 0;
        require(d2xxsim::callCount() - calls == allowed, "a refused batch made a driver call");
        require(result.problem != SPI_BATCH_DELAY_FULL_SPEED ||
                    (slot.position == FullSpeedPosition && batchDelays(ops)),
                "a DELAY was refused on a hi-speed chip");
        return;
    }
    require(status != FT_INVALID_PARAMETER, "SPI_Batch refused an array SPI_BatchCheck took");
    require(!(slot.position == FullSpeedPosition && batchDelays(ops) && status == FT_OK),
            "a DELAY ran on the full-speed chip");
    require(result.opIndex <= count, "a batch stopped past its last op");
    require(result.failure != SPI_BATCH_SHORT || result.received < result.expected,
            "a short batch received all its answers");
    if (status == FT_OK) {
        require(result.failure == SPI_BATCH_OK && result.opIndex == count, "a batch that ran reports a failure");
        for (const SPI_BatchOp &op : ops) {
            require(op.done == 1, "an op of a batch that ran is not done");
        }
        if (batchSelects(ops)) {
            slot.select = Select::Inactive;
        }
        bool wire = slot.position == 0 && ((slot.options & SPI_CFG_CS_MASK) >> 2) == 2 &&
                    (slot.options & SPI_CFG_CS_ACTIVELOW);
        for (uint32_t i = 0; wire && slot.clean && i < count; i++) {
            const SPI_BatchOp &op = ops[i];
            if (op.kind == SPI_BATCH_XFER && !(op.flags & SPI_BATCH_BITS)) {
                require(std::equal(op.out, op.out + op.size, op.in),
                        "the loopback wire did not bring back what a batch sent");
            }
        }
        return;
    }
    for (uint32_t i = 0; i < result.opIndex && i < count; i++) {
        require(ops[i].done == 1, "an op before the one a batch stopped at is not done");
    }
    slot.clean = false;
    if (h.faultsArmed) {
        slot.synced = false;
        slot.select = Select::Unknown;
    } else {
        slot.select = Select::Inactive;
    }
}

void stepQuery(Reader &r)
{
    uint32_t index = r.byte() % (DeviceCount + 2);
    uint32_t count = UINT32_MAX;
    if (SPI_GetNumChannels(&count) == FT_OK) {
        require(count <= static_cast<uint32_t>(DeviceCount), "more channels counted than listed");
    }
    DeviceInfoNode info;
    SPI_GetChannelInfo(index, &info);
}

void stepFault(Harness &h, Reader &r)
{
    uint8_t kind = r.byte() % 6u;
    uint8_t arg = r.byte();
    int count = 1 + r.byte() % 3;
    int skip = r.byte() % 8;
    showStep("fault %u arg %u count %d skip %d", kind, arg, count, skip);
    switch (kind) {
    case 0:
    case 1: {
        const char *function = faultFunction(arg);
        d2xxsim::failCall(function, 1u + arg % 4u, count, skip);
        h.purgeMayFail = h.purgeMayFail || strcmp(function, "FT_Purge") == 0 || strcmp(function, "*") == 0;
        h.typeMayFail = h.typeMayFail || strcmp(function, "FT_GetDeviceInfo") == 0 || strcmp(function, "*") == 0;
        h.armed();
        break;
    }
    case 2:
        d2xxsim::shortRead(arg % 8u, count, skip);
        h.armed();
        break;
    case 3:
        d2xxsim::shortWrite(arg % 8u, count, skip);
        h.armed();
        break;
    case 4:
        d2xxsim::setPhantomBytes(arg % DeviceCount, static_cast<uint32_t>(count));
        d2xxsim::setEcho(arg % DeviceCount, static_cast<d2xxsim::Echo>(skip % 4));
        h.armed();
        break;
    default:
        d2xxsim::clearFaults();
        for (int p = 0; p < DeviceCount; p++) {
            d2xxsim::setEcho(p, d2xxsim::Echo::Normal);
        }
        h.faultsArmed = false;
        h.purgeMayFail = false;
        h.typeMayFail = false;
        break;
    }
}

/* Step bytes from here up run a batch; below, the step is the byte modulo
 * 14 (the steps of the single calls and the faults). */
constexpr uint8_t BatchStep = 0xE0;

/* Takes the harness, the input and a step byte; runs that step. */
void runStep(Harness &h, Reader &r, uint8_t step)
{
    if (step >= BatchStep) {
        stepBatch(h, r);
        return;
    }
    switch (step % 14u) {
    case 0: stepOpen(h, r); break;
    case 1: stepInit(h, r); break;
    case 2: stepTransfer(h, r, 0); break;
    case 3: stepTransfer(h, r, 1); break;
    case 4: stepTransfer(h, r, 2); break;
    case 5: stepToggle(h, r); break;
    case 6: stepBusy(h, r); break;
    case 7: stepBits(h, r, true); break;
    case 8: stepBits(h, r, false); break;
    case 9: stepChangeCs(h, r); break;
    case 10: stepClose(h, r); break;
    case 11: stepQuery(r); break;
    default: stepFault(h, r); break;
    }
}

/* Takes the harness and the input; runs its steps. */
void runSteps(Harness &h, Reader &r)
{
    while (r.more()) {
        runStep(h, r, r.byte());
        for (const Slot &slot : h.slots) {
            checkSelect(slot);
        }
    }
}

/* Takes the harness; closes what is open with the faults cleared; every
 * close must then succeed and leave the list empty. */
void closeAll(Harness &h)
{
    d2xxsim::clearFaults();
    for (Slot &slot : h.slots) {
        if (slot.open) {
            require(SPI_CloseChannel(slot.handle) == FT_OK, "closing a channel failed with no fault armed");
            slot.open = false;
        }
    }
    require(ListHead == nullptr, "the channel list kept entries after every channel was closed");
}

} /* namespace */

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc, (void)argv;
    ShowSteps = getenv("FUZZ_SPI_STEPS") != nullptr;
    std::string error;
    require(d2xxsim::configure(DeviceList, &error), "the device list was refused");
    return 0;
}

/* Each input starts with the devices at power-up: the list is installed
 * once, and every input ends by putting its devices back in place. Ending
 * rather than starting with it frees within the input what the input made
 * grow, so an input that leaks nothing has as many frees as allocations
 * and the fuzzer's leak check does not run it a second time. */
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Harness h;
    Reader r(data, std::min(size, MaxInput));
    runSteps(h, r);
    closeAll(h);
    for (int p = 0; p < DeviceCount; p++) {
        require(d2xxsim::powerCycle(p), "a device could not be put back to power-up");
    }
    return 0;
}
