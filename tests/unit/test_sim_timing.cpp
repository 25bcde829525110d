/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * test_sim_timing.cpp --
 *
 *	The emulator's modeled clock, one cost term at a time on a small fixed
 *	exchange, with exact expected times (the fixture leaves the host's own
 *	time out): USB transfers, the queue-status query, answers sent at 0x87,
 *	with a full packet or after the latency timer, long shifts at two clock
 *	rates, the read timeout, waits on GPIOL1 that end at a scheduled input
 *	change, the host's time when it is counted, and the times the bus gives
 *	a device for every select, byte slot and deselect.
 */
#include "sim_fixture.h"

#include <unistd.h>

#include <memory>
#include <utility>
#include <vector>

#include "answers.h"
#include "chip.h"
#include "mpsse.h"
#include "spibus.h"
#include "spimodel.h"

using simtest::Bytes;
using simtest::concat;
using simtest::SimTest;

namespace {

/* One microsecond, and the time of one 125 us microframe, in picoseconds. */
constexpr uint64_t kUs = 1000000;
constexpr uint64_t kFrame = 125 * kUs;

uint64_t clockPs(int position = 0)
{
    return d2xxsim::clockPicoseconds(position);
}

/* Takes a handle and a byte count; reads them, expecting all. */
Bytes readN(DeviceHandle handle, uint32_t n)
{
    Bytes bytes(n);
    uint32_t count = 0;
    EXPECT_EQ(FT_Read(handle, bytes.data(), n, &count), FT_OK);
    EXPECT_EQ(count, n);
    return bytes;
}

class TimingTest : public SimTest {};

} // namespace

TEST_F(TimingTest, EveryCallThatSetsOrMovesDataIsOneTransfer)
{
    /* Open and two bit-mode calls: three transfers. */
    DeviceHandle handle = openMpsse();
    EXPECT_EQ(clockPs(), 3 * kFrame);
    EXPECT_EQ(d2xxsim::clockMicroseconds(0), 375u);
    uint32_t count = 0;
    ASSERT_EQ(FT_GetQueueStatus(handle, &count), FT_OK);
    EXPECT_EQ(clockPs(), 4 * kFrame) << "a queue-status query is one microframe";
    uint32_t type = 0;
    ASSERT_EQ(FT_GetDeviceInfo(handle, &type, nullptr, nullptr, nullptr, nullptr), FT_OK);
    EXPECT_EQ(clockPs(), 4 * kFrame) << "the device information is the driver's own";
    write(handle, {0x80, 0x08, 0x0B});
    EXPECT_EQ(clockPs(), 5 * kFrame);
}

TEST_F(TimingTest, AWriteTakesATransferOrItsBytesAtTheBusRate)
{
    struct Case {
        const char *name;
        uint32_t type;
        uint32_t bytes;
        uint64_t ps; /* the write's time */
    };
    const Case cases[] = {
        {"hi-speed, short", 8, 100, kFrame},
        {"hi-speed, 5000 bytes at 40 MB/s", 8, 5000, 125 * kUs},
        {"hi-speed, 20000 bytes at 40 MB/s", 8, 20000, 500 * kUs},
        {"full-speed, short", 4, 10, 1000 * kUs},
        {"full-speed, 3000 bytes at 1 MB/s", 4, 3000, 3000 * kUs},
    };
    for (const Case &c : cases) {
        configure("{\"devices\":[{\"type\":" + std::to_string(c.type) + "}]}");
        DeviceHandle handle = nullptr;
        ASSERT_EQ(FT_Open(0, &handle), FT_OK);
        /* MPSSE off: the bytes go nowhere, only the transfer counts. */
        uint64_t before = clockPs();
        Bytes data(c.bytes, 0x55);
        write(handle, data);
        EXPECT_EQ(clockPs() - before, c.ps) << c.name;
        FT_Close(handle);
    }
}

TEST_F(TimingTest, AWriteLongerThanTheChipsBufferReturnsWhenItsLastByteIsIn)
{
    /* A 232H buffers 1 KiB. 4096 data bytes at 1 MHz (8 us each): the write
     * returns when the engine has taken all but 1024 of them. */
    DeviceHandle handle = openMpsse();
    write(handle, {0x8B, 0x86, 0x05, 0x00});
    uint64_t start = clockPs();
    Bytes script = {0x11, 0xFF, 0x0F};
    script.resize(3 + 4096, 0xA5);
    write(handle, script);
    /* In the chip one transfer after the call (4099 bytes take 102.475 us
     * at 40 MB/s, less than a microframe); the engine takes the byte at
     * index 4099 - 1024 - 1, data byte 3071, 3071 bytes later. */
    EXPECT_EQ(clockPs() - start, kFrame + 3071 * 8 * kUs);
}

TEST_F(TimingTest, AnswersAreSentAtSendImmediateOrAfterHalfTheLatencyTimer)
{
    struct Case {
        const char *name;
        uint8_t latency;
        Bytes script;
        uint64_t readDone; /* the read's end, from the write's start */
    };
    /* The write (one transfer) brings the bytes into the chip at 125 us;
     * 0x81 takes 0.1 us and answers at 125.1 us. */
    const Case cases[] = {
        /* Sent at once: the read ends one transfer after its call. */
        {"0x87, latency 16", 16, {0x81, 0x87}, 250 * kUs},
        /* Sent 8 ms later, read half a transfer after that. */
        {"no 0x87, latency 16", 16, {0x81}, 125100000 + 8000 * kUs + kFrame / 2},
        {"no 0x87, latency 2", 2, {0x81}, 125100000 + 1000 * kUs + kFrame / 2},
    };
    for (const Case &c : cases) {
        d2xxsim::reset();
        DeviceHandle handle = openMpsse();
        ASSERT_EQ(FT_SetLatencyTimer(handle, c.latency), FT_OK);
        uint64_t start = clockPs();
        write(handle, c.script);
        readN(handle, 1);
        EXPECT_EQ(clockPs() - start, c.readDone) << c.name;
    }
}

TEST_F(TimingTest, LongShiftsTakeTheirBitsAtTheClockTheDivisorGives)
{
    struct Case {
        const char *name;
        Bytes clock;
        uint32_t bytes;
        uint64_t byteTicks; /* one byte, in 1/120 us */
    };
    const Case cases[] = {
        /* 30 MHz: a byte is 8 / 30 us (0.267 us). */
        {"30 MHz", {0x8A, 0x86, 0x00, 0x00}, 65536, 32},
        /* divide-by-5 on, divisor 5: 1 MHz, 8 us a byte. */
        {"1 MHz", {0x8B, 0x86, 0x05, 0x00}, 4096, 960},
        /* asked 7 MHz, the divisor 3 gives 7.5 MHz. */
        {"7.5 MHz", {0x8A, 0x86, 0x03, 0x00}, 1000, 128},
    };
    for (const Case &c : cases) {
        d2xxsim::reset();
        DeviceHandle handle = openMpsse();
        ASSERT_EQ(FT_SetLatencyTimer(handle, 2), FT_OK);
        uint64_t start = clockPs();
        Bytes script = c.clock;
        uint32_t n = c.bytes - 1;
        simtest::RawSpi::append(&script,
                                {0x20, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8), 0x87});
        write(handle, script);
        readN(handle, c.bytes);
        /* In the chip at 125 us, 0.2 us of clock commands, the shift; the
         * read of n bytes takes max(125 us, n at 40 MB/s) and ends half of
         * that after the last byte was sent. */
        uint64_t transferTicks = std::max<uint64_t>(15000, 3ull * c.bytes);
        uint64_t ticks = 15000 + 24 + c.bytes * c.byteTicks + transferTicks / 2;
        EXPECT_EQ(clockPs() - start, ticks / 3 * 25000 + ticks % 3 * 25000 / 3) << c.name;
    }
}

TEST_F(TimingTest, AFullPacketIsSentWithoutWaitingForTheTimer)
{
    /* 510 answer bytes fill a hi-speed packet; 511 leave one byte for the
     * latency timer (16 ms: 8 ms). At 30 MHz a byte is 32 ticks. */
    for (uint32_t n : {510u, 511u}) {
        d2xxsim::reset();
        DeviceHandle handle = openMpsse();
        uint64_t start = clockPs();
        uint32_t m = n - 1;
        write(handle,
              {0x8A, 0x86, 0x00, 0x00, 0x20, static_cast<uint8_t>(m & 0xFF), static_cast<uint8_t>(m >> 8)});
        readN(handle, n);
        uint64_t sentTicks = 15000 + 24 + n * 32 + (n == 511 ? 960000 : 0);
        uint64_t ticks = sentTicks + 7500;
        EXPECT_EQ(clockPs() - start, ticks / 3 * 25000 + ticks % 3 * 25000 / 3) << n << " bytes";
    }
}

TEST_F(TimingTest, AReadAskingMoreThanWillComeWaitsTheReadTimeout)
{
    struct Case {
        uint32_t timeoutMs;
        uint64_t readTime; /* from the read's call */
    };
    /* The answer of 0x81 is sent at 125.1 us (0x87) after the write. */
    const Case cases[] = {
        {300, 300000 * kUs},
        /* No timeout: the read ends when the last byte that comes is in. */
        {0, kFrame},
    };
    for (const Case &c : cases) {
        d2xxsim::reset();
        DeviceHandle handle = openMpsse();
        ASSERT_EQ(FT_SetTimeouts(handle, c.timeoutMs, 0), FT_OK);
        write(handle, {0x81, 0x87});
        uint64_t start = clockPs();
        Bytes bytes(4);
        uint32_t count = 0;
        ASSERT_EQ(FT_Read(handle, bytes.data(), 4, &count), FT_OK);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(clockPs() - start, c.readTime) << c.timeoutMs;
    }
}

TEST_F(TimingTest, AWaitOnGpiol1EndsAtTheScheduledInputChange)
{
    /* GPIOL1 (DBUS5) is low; it goes high at 10 ms. The engine waits with
     * 0x88, reads the low byte and flushes: the answer is sent at 10000.1 us
     * and read half a transfer later. Scheduled before or after the write,
     * the result is the same. */
    for (bool scheduleFirst : {true, false}) {
        d2xxsim::reset();
        DeviceHandle handle = openMpsse();
        if (scheduleFirst) {
            d2xxsim::setInputsAt(0, false, 0x20, 10000);
        }
        write(handle, {0x88, 0x81, 0x87});
        if (!scheduleFirst) {
            d2xxsim::setInputsAt(0, false, 0x20, 10000);
        }
        Bytes answer = readN(handle, 1);
        EXPECT_EQ(answer[0] & 0x20, 0x20) << scheduleFirst;
        EXPECT_EQ(clockPs(), 10000 * kUs + 100000 + kFrame / 2) << scheduleFirst;
    }
    /* A wait that nothing ends holds the later commands: the read waits
     * its timeout and gets nothing. */
    d2xxsim::reset();
    DeviceHandle handle = openMpsse();
    ASSERT_EQ(FT_SetTimeouts(handle, 50, 0), FT_OK);
    write(handle, {0x88, 0x81, 0x87});
    d2xxsim::setInputsAt(0, false, 0x00, 1000);
    uint64_t start = clockPs();
    Bytes bytes(1);
    uint32_t count = 9;
    ASSERT_EQ(FT_Read(handle, bytes.data(), 1, &count), FT_OK);
    EXPECT_EQ(count, 0u) << "the change leaves GPIOL1 low";
    EXPECT_EQ(clockPs() - start, 50000 * kUs);
}

TEST_F(TimingTest, TheHostsOwnTimeCountsUnlessLeftOut)
{
    setenv("D2XXSIM_HOSTTIME", "1", 1);
    d2xxsim::reset();
    DeviceHandle handle = openMpsse();
    uint64_t before = clockPs();
    usleep(5000);
    uint32_t count = 0;
    ASSERT_EQ(FT_GetQueueStatus(handle, &count), FT_OK);
    EXPECT_GE(clockPs() - before, kFrame + 5000 * kUs);
    setenv("D2XXSIM_HOSTTIME", "0", 1);
    d2xxsim::reset();
    handle = openMpsse();
    before = clockPs();
    usleep(5000);
    ASSERT_EQ(FT_GetQueueStatus(handle, &count), FT_OK);
    EXPECT_EQ(clockPs() - before, kFrame);
}

TEST_F(TimingTest, ClocksArePerChannel)
{
    configure(R"({"devices":[{"type":6,"locid":"0x11"},{"type":6,"locid":"0x12"}]})");
    DeviceHandle a = openMpsse(0);
    EXPECT_EQ(d2xxsim::clockMicroseconds(0), 375u);
    EXPECT_EQ(d2xxsim::clockMicroseconds(1), 0u);
    DeviceHandle b = nullptr;
    ASSERT_EQ(FT_Open(1, &b), FT_OK);
    EXPECT_EQ(d2xxsim::clockMicroseconds(1), 125u);
    EXPECT_EQ(d2xxsim::clockMicroseconds(0), 375u);
    EXPECT_EQ(d2xxsim::clockMicroseconds(5), 0u) << "a bad position";
    (void)a;
}

TEST_F(TimingTest, APageProgramIsPolledUntilReadyInOneLongStatusRead)
{
    /* The default flash (W25Q64: page program 700 us typical). At 30 MHz
     * (a byte is 32 ticks of 1/120 us), in one write: write enable, a
     * 256-byte page program, then one status-read frame of 3000 bytes. The
     * flash repeats its status while selected; its busy bit clears in the
     * slot that begins when the program ends. */
    const uint32_t polls = 3000;
    DeviceHandle handle = openMpsse();
    Bytes script = {0x8A, 0x86, 0x00, 0x00};
    simtest::RawSpi::append(&script, {0x80, 0x00, 0x0B, 0x11, 0x00, 0x00, 0x06, 0x80, 0x08, 0x0B});
    simtest::RawSpi::append(&script, {0x80, 0x00, 0x0B, 0x11, 0x03, 0x01, 0x02, 0x00, 0x10, 0x00});
    script.resize(script.size() + 256, 0x5A);
    simtest::RawSpi::append(&script, {0x80, 0x08, 0x0B});
    simtest::RawSpi::append(&script, {0x80, 0x00, 0x0B, 0x11, 0x00, 0x00, 0x05, 0x20,
                                      static_cast<uint8_t>((polls - 1) & 0xFF),
                                      static_cast<uint8_t>((polls - 1) >> 8), 0x87, 0x80, 0x08, 0x0B});
    write(handle, script);
    Bytes status = readN(handle, polls);

    /* In the chip at 500 us (60000 ticks); clock commands 24 ticks; the
     * write-enable frame 12 + 32 + 12; the program frame's select 12, its
     * 260 bytes, its release 12: the program starts at 68424 and ends
     * 700 us (84000 ticks) later. The status frame's select and opcode end
     * at 68468, and read slot k begins at 68468 + 32 k. */
    const uint64_t programEnd = 68424 + 84000;
    size_t ready = (programEnd - 68468 + 31) / 32;
    ASSERT_LT(ready, polls);
    EXPECT_EQ(status[ready - 1], 0x03) << "busy, write enabled, in the slot before";
    EXPECT_EQ(status[ready], 0x00) << "ready from slot " << ready;
    EXPECT_EQ(ready, 2624u);
    /* The last status byte is complete at 68468 + 32 * 3000, sent at once
     * (0x87), and read half a transfer (125 us) later. */
    uint64_t done = 68468 + 32 * polls + 7500;
    EXPECT_EQ(clockPs(), done / 3 * 25000 + done % 3 * 25000 / 3);
    EXPECT_EQ(d2xxsim::deviceMemory(0, 3, 0x1000, 2), (Bytes{0x5A, 0x5A}));
}

/* ---- What a device on the bus is told ----------------------------------- */

namespace {

/* A device that records each call with the time it was told. */
class ClockedModel : public d2xxemu::SpiModel {
public:
    explicit ClockedModel(std::vector<std::pair<std::string, uint64_t>> *log) : log_(log) {}
    void setTime(uint64_t picoseconds) override { now_ = picoseconds; }
    void select() override { log_->push_back({"select", now_}); }
    uint8_t nextOut() override
    {
        log_->push_back({"out", now_});
        return 0;
    }
    void receive(uint8_t) override { log_->push_back({"in", now_}); }
    void deselect(bool) override { log_->push_back({"deselect", now_}); }

private:
    std::vector<std::pair<std::string, uint64_t>> *log_;
    uint64_t now_ = 0;
};

} // namespace

TEST(BusTime, DevicesAreToldTheTimeOfEverySelectByteSlotAndDeselect)
{
    using Log = std::vector<std::pair<std::string, uint64_t>>;
    /* 30 MHz, select, two bytes full duplex in mode 0, release; the bytes
     * arrive at time 0. Short commands take 0.1 us (12 ticks) before their
     * pins change; a bit is 4 ticks (a tick is 25000/3 ps). */
    const Bytes script = {0x8A, 0x86, 0x00, 0x00, 0x80, 0x00, 0x0B, 0x31,
                          0x01, 0x00, 0x9F, 0x00, 0x80, 0x08, 0x0B};
    const Log want = {
        {"select", 300000},   /* 36 ticks */
        {"out", 300000},      /* a phase-0 device loads its byte on select */
        {"in", 550000},       /* the eighth leading edge: 36 + 30 ticks */
        {"out", 566666},      /* the slot's end: 68 ticks */
        {"in", 816666},       /* 98 ticks */
        {"out", 833333},      /* 100 ticks */
        {"deselect", 933333}, /* 112 ticks */
    };
    for (bool fast : {true, false}) {
        Log log;
        const d2xxemu::ChipInfo &chip = d2xxemu::chipInfo(8);
        d2xxemu::SpiBus bus(0, chip);
        bus.setFastPath(fast);
        bus.attachModel(std::make_unique<ClockedModel>(&log), 3, 0, false);
        d2xxemu::AnswerQueue answers(1 << 16);
        d2xxemu::Mpsse engine(chip, bus, answers, 0);
        engine.feed(script.data(), script.size(), 0);
        EXPECT_EQ(log, want) << (fast ? "byte-wide path" : "edge model");
        EXPECT_EQ(engine.now(), 112u);
        /* The two answer bytes are complete at the ends of their slots. */
        EXPECT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers.sendTime(0), 68u + 960000) << "no 0x87: half the 16 ms timer later";
    }
}

namespace {

/* A device that records every call with its byte and the time it was
 * told, and shifts out a running count. */
class RecordingModel : public d2xxemu::SpiModel {
public:
    struct Event {
        char what;
        uint8_t byte;
        uint64_t ps;
        bool operator==(const Event &o) const { return what == o.what && byte == o.byte && ps == o.ps; }
    };
    explicit RecordingModel(std::vector<Event> *log) : log_(log) {}
    void setTime(uint64_t picoseconds) override { now_ = picoseconds; }
    void select() override { log_->push_back({'s', 0, now_}); }
    uint8_t nextOut() override
    {
        next_ = static_cast<uint8_t>(next_ * 5 + 0x3B);
        log_->push_back({'o', next_, now_});
        return next_;
    }
    void receive(uint8_t byte) override { log_->push_back({'i', byte, now_}); }
    void deselect(bool aligned) override { log_->push_back({'d', aligned, now_}); }
    bool mayForceHigh() const override { return false; }

private:
    std::vector<Event> *log_;
    uint64_t now_ = 0;
    uint8_t next_ = 0;
};

} // namespace

TEST(BusTime, WholeBytesToAMismatchedDeviceMakeTheEdgeModelsCallsAtItsTimes)
{
    /* Every byte-mode data command at both clock idle levels, after a
     * 3-bit command that leaves the device mid-byte, to a device in each
     * SPI mode: the calls the device gets (byte in, byte out, the time of
     * each) and the bytes read are those of the edge model, however the
     * framing fits. */
    Bytes script = {0x8A, 0x86, 0x01, 0x00};
    for (uint8_t idle : {0x00, 0x01}) {
        for (int op = 0x10; op <= 0x3F; op++) {
            if (op & 0x02) {
                continue;
            }
            script = concat(script, {0x80, static_cast<uint8_t>(0x08 | idle), 0x0B, 0x80, idle, 0x0B});
            script = concat(script, {0x13, 0x02, 0xA5});
            script = concat(script, {static_cast<uint8_t>(op), 0x02, 0x00});
            if (op & 0x10) {
                script = concat(script, {0xC3, 0x5A, static_cast<uint8_t>(op)});
            }
            script = concat(script, {0x80, static_cast<uint8_t>(0x08 | idle), 0x0B});
        }
    }
    for (int mode = 0; mode < 4; mode++) {
        std::vector<RecordingModel::Event> logs[2];
        Bytes answers[2];
        for (int fast = 0; fast < 2; fast++) {
            const d2xxemu::ChipInfo &chip = d2xxemu::chipInfo(8);
            d2xxemu::SpiBus bus(0, chip);
            bus.setFastPath(fast == 1);
            bus.attachModel(std::make_unique<RecordingModel>(&logs[fast]), 3, mode, false);
            d2xxemu::AnswerQueue queue(1 << 16);
            d2xxemu::Mpsse engine(chip, bus, queue, 0);
            engine.feed(script.data(), script.size(), 0);
            answers[fast].resize(queue.size());
            answers[fast].resize(queue.read(answers[fast].data(), answers[fast].size()));
        }
        EXPECT_GT(logs[0].size(), 400u);
        EXPECT_TRUE(logs[0] == logs[1]) << "mode " << mode;
        EXPECT_EQ(answers[0], answers[1]) << "mode " << mode;
    }
}

/* One call of AnswerQueue::produce in a send-time case. */
struct Produce {
    size_t count;
    d2xxemu::Ticks first, step;
};

/* A queue's packet size, latency wait and capacity, the bytes produced, and
 * the send time expected of given byte indexes. */
struct SendTimeCase {
    const char *name;
    uint32_t packet;
    d2xxemu::Ticks wait;
    size_t capacity;
    std::vector<Produce> calls;
    size_t dropped;
    std::vector<std::pair<size_t, d2xxemu::Ticks>> sendTimes;
};

TEST(AnswerQueueTest, SendTimesAtPacketsLatencyExpiryAndClampedTimes)
{
    const std::vector<SendTimeCase> cases = {
        /* Whole packets go at once; the rest waits for the timer. */
        {"packets",
         510,
         1000,
         1 << 20,
         {{1200, 5, 0}},
         0,
         {{0, 5}, {509, 5}, {510, 5}, {1019, 5}, {1020, 1005}, {1199, 1005}}},
        /* Bytes 10 ticks apart: the wait ends after byte 100 (at 1000,
         * not later than the wait), byte 101 starts the next one. */
        {"latency expiry within one call",
         510,
         1000,
         1 << 20,
         {{300, 0, 10}},
         0,
         {{0, 1000}, {100, 1000}, {101, 2010}, {201, 2010}, {202, 3020}, {299, 3020}}},
        /* A packet filled across two calls is sent with its last byte. */
        {"packet across calls",
         4,
         100000,
         1 << 20,
         {{3, 0, 0}, {3, 10, 1}},
         0,
         {{0, 10}, {3, 10}, {4, 100011}, {5, 100011}}},
        /* Times given earlier than the last byte's are taken as that time. */
        {"clamped times", 510, 1000, 1 << 20, {{10, 100, 0}, {5, 50, 10}}, 0, {{0, 1100}, {14, 1100}}},
        /* A full queue drops the rest. */
        {"capacity", 510, 1000, 8, {{12, 0, 1}}, 4, {{0, 1000}, {7, 1000}}},
        /* A one-byte packet sends every byte as it comes. */
        {"one-byte packets", 1, 1000, 1 << 20, {{4, 20, 3}}, 0, {{0, 20}, {1, 23}, {3, 29}}},
    };
    const std::vector<uint8_t> data(4096, 0x5A);
    for (const SendTimeCase &c : cases) {
        d2xxemu::AnswerQueue answers(c.capacity);
        answers.setPacket(c.packet);
        answers.setLatencyWait(c.wait);
        size_t dropped = 0;
        for (const Produce &call : c.calls) {
            dropped += answers.produce(data.data(), call.count, call.first, call.step);
        }
        EXPECT_EQ(dropped, c.dropped) << c.name;
        for (const auto &expected : c.sendTimes) {
            EXPECT_EQ(answers.sendTime(expected.first), expected.second) << c.name << ", byte " << expected.first;
        }
    }
}
