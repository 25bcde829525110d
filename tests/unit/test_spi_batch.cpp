/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * test_spi_batch.cpp --
 *
 *	SPI_Batch and SPI_BatchCheck through the C interface: the exact
 *	driver traffic of op arrays in each SPI mode, the answers in the ops'
 *	buffers, the refusals with their problem and index (nothing sent), the
 *	done flags after a failure and the null-pointer checks.
 */
#include <cstring>

#include "spi_batch.h"
#include "spi_test_support.h"

namespace {

using namespace spitest;

/* Builders of ops. */
SPI_BatchOp op(uint32_t kind)
{
    SPI_BatchOp o;
    memset(&o, 0, sizeof o);
    o.kind = kind;
    return o;
}

SPI_BatchOp data(uint32_t kind, const uint8_t *out, uint8_t *in, uint32_t size, uint32_t flags = 0)
{
    SPI_BatchOp o = op(kind);
    o.out = out;
    o.in = in;
    o.size = size;
    o.flags = flags;
    return o;
}

/* A loopback wire on DBUS3, so full-duplex answers repeat what was sent. */
std::string loopback(unsigned mode)
{
    return oneDevice("[{\"cs\":3,\"model\":\"loopback\",\"mode\":" + std::to_string(mode) + "}]");
}

class BatchModeTest : public SpiSimFixture, public testing::WithParamInterface<unsigned> {
protected:
    std::string json() const override { return loopback(GetParam()); }
};

/* Byte and bit full duplex in one frame: one write, one read, the data
 * back as sent (a last partial byte at the top). */
TEST_P(BatchModeTest, FrameOfByteAndBitExchanges)
{
    unsigned mode = GetParam();
    init(makeConfig(0x20 | mode, 0));
    const uint8_t out[3] = {0x12, 0x34, 0xA5};
    uint8_t in[3] = {0, 0, 0};
    uint8_t bits[1] = {0};
    SPI_BatchOp ops[] = {op(SPI_BATCH_SELECT), data(SPI_BATCH_XFER, out, in, 2),
                         data(SPI_BATCH_XFER, out + 2, bits, 5, SPI_BATCH_BITS), op(SPI_BATCH_RELEASE)};
    SPI_BatchResult result;
    ASSERT_EQ(SPI_Batch(handle, ops, 4, 0, &result), (FT_STATUS)FT_OK);
    static const char *const byteOp[4] = {"31", "34", "34", "31"};
    static const char *const bitOp[4] = {"33", "36", "36", "33"};
    std::string idle = mode >= 2 ? "01" : "00", held = mode >= 2 ? "09" : "08";
    EXPECT_EQ(wire(), (std::vector<std::string>{"W:80" + idle + "0b" + byteOp[mode] + "01001234" + bitOp[mode] +
                                                    "04a5" + "80" + held + "0b87",
                                                "R:3"}));
    EXPECT_EQ(hex(std::vector<uint8_t>(in, in + 2)), "1234");
    EXPECT_EQ(bits[0], 0xA0);
    EXPECT_EQ(result.segments, 1u);
    EXPECT_EQ(result.opIndex, 4u);
    for (const SPI_BatchOp &o : ops) {
        EXPECT_EQ(o.done, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, BatchModeTest, testing::Values(0u, 1u, 2u, 3u), ByMode());

class BatchTest : public SpiSimFixture {
protected:
    std::string json() const override { return loopback(0); }
    void SetUp() override
    {
        SpiSimFixture::SetUp();
        init(makeConfig(0x20, 0));
    }
};

/* Each refused array: its problem and the index reported; nothing sent. */
TEST_F(BatchTest, RefusalsNameTheOpAndSendNothing)
{
    uint8_t buffer[4] = {0};
    struct Case {
        const char *name;
        std::vector<SPI_BatchOp> ops;
        uint32_t problem, index;
    } cases[] = {
        {"unknown kind", {op(99)}, SPI_BATCH_BAD_KIND, 0},
        {"read outside a frame", {data(SPI_BATCH_READ, NULL, buffer, 1)}, SPI_BATCH_OUTSIDE_FRAME, 0},
        {"size 0",
         {op(SPI_BATCH_SELECT), data(SPI_BATCH_READ, NULL, buffer, 0), op(SPI_BATCH_RELEASE)},
         SPI_BATCH_BAD_SIZE,
         1},
        {"no buffer",
         {op(SPI_BATCH_SELECT), data(SPI_BATCH_WRITE, NULL, NULL, 1), op(SPI_BATCH_RELEASE)},
         SPI_BATCH_NO_BUFFER,
         1},
        {"frame left open", {op(SPI_BATCH_GPIO), op(SPI_BATCH_SELECT)}, SPI_BATCH_FRAME_OPEN, 1},
        {"release outside", {op(SPI_BATCH_RELEASE)}, SPI_BATCH_RELEASE_OUTSIDE_FRAME, 0},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        d2xxsim::clearTrace();
        SPI_BatchResult result;
        EXPECT_EQ(SPI_BatchCheck(handle, c.ops.data(), (uint32_t)c.ops.size(), &result),
                  (FT_STATUS)FT_INVALID_PARAMETER);
        EXPECT_EQ(SPI_Batch(handle, c.ops.data(), (uint32_t)c.ops.size(), 0, &result),
                  (FT_STATUS)FT_INVALID_PARAMETER);
        EXPECT_EQ(result.failure, (uint32_t)SPI_BATCH_INVALID);
        EXPECT_EQ(result.problem, c.problem);
        EXPECT_EQ(result.opIndex, c.index);
        EXPECT_TRUE(calls().empty());
    }
    EXPECT_STREQ(SPI_BatchProblemText(SPI_BATCH_OUTSIDE_FRAME), "data op outside a frame");
}

/* A failing read: the first segment's op is done, the second's not; the
 * receive and transmit buffers are purged and chip select released. */
TEST_F(BatchTest, FailureKeepsTheCompletedSegments)
{
    const uint8_t out[2] = {0x5A, 0xA5};
    uint8_t first[2] = {0}, second[2] = {0}, status[1] = {0};
    SPI_BatchOp poll = op(SPI_BATCH_POLL);
    poll.in = status; /* mask 0, value 0: satisfied by the first byte */
    SPI_BatchOp ops[] = {op(SPI_BATCH_SELECT), data(SPI_BATCH_XFER, out, first, 2),  op(SPI_BATCH_RELEASE), poll,
                         op(SPI_BATCH_SELECT), data(SPI_BATCH_XFER, out, second, 2), op(SPI_BATCH_RELEASE)};
    d2xxsim::failCall("FT_Read", FT_IO_ERROR, 1, 1);
    SPI_BatchResult result;
    EXPECT_EQ(SPI_Batch(handle, ops, 7, 0, &result), (FT_STATUS)FT_IO_ERROR);
    EXPECT_EQ(result.failure, (uint32_t)SPI_BATCH_DRIVER);
    EXPECT_EQ(result.opIndex, 4u);
    EXPECT_EQ(result.segments, 1u);
    EXPECT_EQ(ops[1].done, 1u);
    EXPECT_EQ(ops[3].done, 1u);
    EXPECT_EQ(ops[5].done, 0u);
    EXPECT_EQ(hex(std::vector<uint8_t>(first, first + 2)), "5aa5");
    std::vector<std::string> w = writes();
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(w.back(), "80080b");
    EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x08, 0x08);
    EXPECT_EQ(stored()->currentPins, 0x080Bu);
    EXPECT_FALSE(calls({"FT_Purge"}).empty());
}

/* A wait that times out: the frame before it in the same segment has run,
 * so its ops are done with their answers in place, and the failure names
 * the wait. */
TEST_F(BatchTest, WaitThatTimesOutKeepsTheOpsBeforeIt)
{
    const uint8_t out[2] = {0x5A, 0xA5};
    uint8_t in[2] = {0};
    SPI_BatchOp wait = op(SPI_BATCH_WAITPIN);
    wait.flags = SPI_BATCH_HIGH; /* GPIOL1 stays low */
    wait.timeoutMs = 20;
    SPI_BatchOp ops[] = {op(SPI_BATCH_SELECT), data(SPI_BATCH_XFER, out, in, 2), op(SPI_BATCH_RELEASE), wait};
    SPI_BatchResult result;
    EXPECT_EQ(SPI_Batch(handle, ops, 4, 0, &result), (FT_STATUS)FT_IO_ERROR);
    EXPECT_EQ(result.failure, (uint32_t)SPI_BATCH_TIMEOUT);
    EXPECT_EQ(result.opIndex, 3u);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(ops[i].done, 1u) << "op " << i;
    }
    EXPECT_EQ(ops[3].done, 0u);
    EXPECT_EQ(hex(std::vector<uint8_t>(in, in + 2)), "5aa5");
    EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x08, 0x08) << "chip select released";
}

/* A poll window whose answers never come, with the frame before it in the
 * same segment: the frame's answers did not come either, so the failure
 * names the segment's first op and no op is done. Every read is cut short
 * for good (not for a count of reads, which a host quick enough to make
 * that many within the time limit would see run out). */
TEST_F(BatchTest, ShortWindowNamesTheFirstOpNotComplete)
{
    const uint8_t out[2] = {0x5A, 0xA5};
    uint8_t in[2] = {0}, status[1] = {0};
    SPI_BatchOp poll = op(SPI_BATCH_POLL);
    poll.in = status;
    SPI_BatchOp ops[] = {op(SPI_BATCH_SELECT), data(SPI_BATCH_XFER, out, in, 2), op(SPI_BATCH_RELEASE), poll};
    d2xxsim::shortRead(0, -1);
    SPI_BatchResult result;
    EXPECT_EQ(SPI_Batch(handle, ops, 4, 5, &result), (FT_STATUS)FT_IO_ERROR);
    EXPECT_EQ(result.failure, (uint32_t)SPI_BATCH_SHORT);
    EXPECT_EQ(result.opIndex, 0u);
    EXPECT_EQ(result.received, 0u);
    for (const SPI_BatchOp &o : ops) {
        EXPECT_EQ(o.done, 0u);
    }
}

/* A read's `out` is not looked at: a read op that still carries one (an
 * op reused from a write) sends no data bytes, which the engine would
 * take as commands. */
TEST_F(BatchTest, ReadIgnoresItsOutBuffer)
{
    const uint8_t out[2] = {0x80, 0xFF};
    uint8_t in[2] = {0}, bits[1] = {0};
    SPI_BatchOp ops[] = {op(SPI_BATCH_SELECT), data(SPI_BATCH_READ, out, in, 2),
                         data(SPI_BATCH_READ, out, bits, 3, SPI_BATCH_BITS), op(SPI_BATCH_RELEASE)};
    SPI_BatchResult result;
    ASSERT_EQ(SPI_Batch(handle, ops, 4, 0, &result), (FT_STATUS)FT_OK);
    EXPECT_EQ(wire(), (std::vector<std::string>{"W:80000b"
                                                "200100"
                                                "2202"
                                                "80080b87",
                                                "R:3"}));
    EXPECT_EQ(d2xxsim::pins(0).lowValue & 0x08, 0x08) << "chip select released";
}

/*
 * A DELAY needs the device type, and SPI_BatchCheck and SPI_Batch each
 * query it once. Whichever call's query fails returns the query's status
 * with failure SPI_BATCH_DRIVER at op 0, sends nothing and leaves every op
 * undone; the other call's verdict is the one it would give anyway. The
 * case where only the batch's query fails (the check refused a DELAY on
 * the full-speed chip, the batch then met a failing FT_GetDeviceInfo) is
 * the one the library fuzzer found: a driver failure, not a refusal that
 * differs from the check's.
 */
struct QueryCase {
    const char *name;
    uint32_t type;
    int failing; /* the query that fails: -1 none, 0 the check's, 1 the batch's */
    FT_STATUS check, batch;
    uint32_t checkFailure, checkProblem, batchFailure, batchProblem;
};

class BatchTypeQueryTest : public SpiSimFixture, public testing::WithParamInterface<QueryCase> {
protected:
    std::string json() const override
    {
        return "{\"devices\":[{\"type\":" + std::to_string(GetParam().type) +
               ",\"spi\":[{\"cs\":3,\"model\":\"loopback\"}]}]}";
    }
};

TEST_P(BatchTypeQueryTest, EachCallsOwnQueryDecidesItsOutcome)
{
    const QueryCase &c = GetParam();
    init(makeConfig(0x20, 0));
    SPI_BatchOp delay = op(SPI_BATCH_DELAY);
    delay.size = 10;
    SPI_BatchOp ops[] = {op(SPI_BATCH_GPIO), delay};
    if (c.failing >= 0) {
        d2xxsim::failCall("FT_GetDeviceInfo", FT_DEVICE_NOT_OPENED, 1, c.failing);
    }
    SPI_BatchResult checked, result;
    EXPECT_EQ(SPI_BatchCheck(handle, ops, 2, &checked), c.check);
    EXPECT_EQ(checked.failure, c.checkFailure);
    EXPECT_EQ(checked.problem, c.checkProblem);
    EXPECT_EQ(SPI_Batch(handle, ops, 2, 0, &result), c.batch);
    EXPECT_EQ(result.failure, c.batchFailure);
    EXPECT_EQ(result.problem, c.batchProblem);
    EXPECT_EQ(calls({"FT_GetDeviceInfo"}).size(), 2u) << "one query each";
    bool ran = c.batch == FT_OK;
    EXPECT_EQ(writes().size(), ran ? 1u : 0u);
    EXPECT_EQ(result.opIndex, ran ? 2u : c.batchProblem == SPI_BATCH_DELAY_FULL_SPEED ? 1u : 0u);
    for (const SPI_BatchOp &o : ops) {
        EXPECT_EQ(o.done, ran ? 1u : 0u);
    }
    /* Without the fault the same array gets the verdict of the chip. */
    d2xxsim::clearFaults();
    bool full = c.type == 4;
    EXPECT_EQ(SPI_Batch(handle, ops, 2, 0, &result), full ? (FT_STATUS)FT_INVALID_PARAMETER : (FT_STATUS)FT_OK);
    EXPECT_EQ(result.problem, full ? (uint32_t)SPI_BATCH_DELAY_FULL_SPEED : (uint32_t)SPI_BATCH_FINE);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, BatchTypeQueryTest,
    testing::Values(
        QueryCase{"full speed, no fault", 4, -1, FT_INVALID_PARAMETER, FT_INVALID_PARAMETER, SPI_BATCH_INVALID,
                  SPI_BATCH_DELAY_FULL_SPEED, SPI_BATCH_INVALID, SPI_BATCH_DELAY_FULL_SPEED},
        QueryCase{"full speed, the batch's query fails", 4, 1, FT_INVALID_PARAMETER, FT_DEVICE_NOT_OPENED,
                  SPI_BATCH_INVALID, SPI_BATCH_DELAY_FULL_SPEED, SPI_BATCH_DRIVER, SPI_BATCH_FINE},
        QueryCase{"full speed, the check's query fails", 4, 0, FT_DEVICE_NOT_OPENED, FT_INVALID_PARAMETER,
                  SPI_BATCH_DRIVER, SPI_BATCH_FINE, SPI_BATCH_INVALID, SPI_BATCH_DELAY_FULL_SPEED},
        QueryCase{"hi speed, the batch's query fails", 8, 1, FT_OK, FT_DEVICE_NOT_OPENED, SPI_BATCH_OK,
                  SPI_BATCH_FINE, SPI_BATCH_DRIVER, SPI_BATCH_FINE},
        QueryCase{"hi speed, no fault", 8, -1, FT_OK, FT_OK, SPI_BATCH_OK, SPI_BATCH_FINE, SPI_BATCH_OK,
                  SPI_BATCH_FINE}),
    ByName());

/* Null pointers are reported and refused before anything else. */
TEST_F(BatchTest, NullPointers)
{
    SPI_BatchResult result;
    SPI_BatchOp one = op(SPI_BATCH_GPIO);
    EXPECT_EQ(SPI_Batch(NULL, &one, 1, 0, &result), (FT_STATUS)FT_INVALID_PARAMETER);
    EXPECT_EQ(SPI_Batch(handle, NULL, 1, 0, &result), (FT_STATUS)FT_INVALID_PARAMETER);
    EXPECT_EQ(SPI_Batch(handle, &one, 1, 0, NULL), (FT_STATUS)FT_INVALID_PARAMETER);
    EXPECT_EQ(SPI_Batch(handle, NULL, 0, 0, &result), (FT_STATUS)FT_OK);
    EXPECT_TRUE(calls().empty());
}

} /* namespace */
