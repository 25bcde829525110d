/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * bench_batch.cpp --
 *
 *	Google Benchmark timings of the batch's host work alone, on an
 *	initialised channel of the stand-in driver but without a driver call:
 *
 *	  batch/check/<kind>    SPI_BatchCheck over the op array
 *	  batch/encode/<kind>   the check and the encoding of every segment
 *	                        (Spi_BatchEncode: SPI_Batch without the driver)
 *
 *	<kind> is "regs", 2500 register reads (select, write 2, read 2,
 *	release: 10,000 ops), or "pages", 1428 flash pages (write-enable frame,
 *	256-byte program frame, poll: 9996 ops). Each row reports the minimum
 *	of its repetitions and, as "per_op", the time of one op.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baseline.h"
#include "d2xxsim.h"
#include "spi_batch.h"
#include "spi_batch_hooks.h"

namespace {

const int kRepetitions = 25;
const uint32_t kRegisterReads = 2500;
const uint32_t kPages = 1428;

bench::Channel channel;

/* The data the ops point at. */
const uint8_t kRegisterAddress[2] = {0x80, 0x00};
const uint8_t kWriteEnable[1] = {0x06};
uint8_t programFrame[4 + 256];
std::vector<uint8_t> answers;

/*
 * makeOp --
 *	Takes a kind, data sent, data received and a size; returns the op.
 */
SPI_BatchOp makeOp(uint32_t kind, const uint8_t *out = NULL, uint8_t *in = NULL, uint32_t size = 0)
{
    SPI_BatchOp op;
    std::memset(&op, 0, sizeof op);
    op.kind = kind;
    op.out = out;
    op.in = in;
    op.size = size;
    return op;
}

/*
 * registerReads / pages --
 *	The two op arrays, answers in one shared buffer.
 */
std::vector<SPI_BatchOp> registerReads()
{
    answers.assign(2 * kRegisterReads, 0);
    std::vector<SPI_BatchOp> ops;
    for (uint32_t i = 0; i < kRegisterReads; i++) {
        ops.push_back(makeOp(SPI_BATCH_SELECT));
        ops.push_back(makeOp(SPI_BATCH_WRITE, kRegisterAddress, NULL, 2));
        ops.push_back(makeOp(SPI_BATCH_READ, NULL, answers.data() + 2 * i, 2));
        ops.push_back(makeOp(SPI_BATCH_RELEASE));
    }
    return ops;
}

std::vector<SPI_BatchOp> pages()
{
    answers.assign(kPages, 0);
    programFrame[0] = 0x02;
    std::vector<SPI_BatchOp> ops;
    for (uint32_t i = 0; i < kPages; i++) {
        ops.push_back(makeOp(SPI_BATCH_SELECT));
        ops.push_back(makeOp(SPI_BATCH_WRITE, kWriteEnable, NULL, 1));
        ops.push_back(makeOp(SPI_BATCH_RELEASE));
        ops.push_back(makeOp(SPI_BATCH_SELECT));
        ops.push_back(makeOp(SPI_BATCH_WRITE, programFrame, NULL, sizeof programFrame));
        ops.push_back(makeOp(SPI_BATCH_RELEASE));
        SPI_BatchOp poll = makeOp(SPI_BATCH_POLL, NULL, answers.data() + i);
        poll.opcode = 0x05;
        poll.mask = 0x01;
        ops.push_back(poll);
    }
    return ops;
}

/*
 * add --
 *	Takes a row name, an op array and whether to encode (else only
 *	check); registers the row.
 */
void add(const std::string &name, std::vector<SPI_BatchOp> ops, bool encode)
{
    benchmark::RegisterBenchmark(
        name.c_str(),
        [ops, encode](benchmark::State &state) mutable {
            uint64_t bytes = 0;
            uint32_t segments = 0;
            for (auto _ : state) {
                SPI_BatchResult result;
                FT_STATUS status =
                    encode ? Spi_BatchEncode(channel.handle, ops.data(), (uint32_t)ops.size(), &bytes, &segments)
                           : SPI_BatchCheck(channel.handle, ops.data(), (uint32_t)ops.size(), &result);
                if (status != FT_OK) {
                    state.SkipWithError("refused");
                    break;
                }
                benchmark::DoNotOptimize(bytes);
            }
            state.counters["per_op"] = benchmark::Counter(
                (double)ops.size(), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
            state.counters["ops"] = (double)ops.size();
            state.counters["bytes"] = (double)bytes;
            state.counters["segments"] = (double)segments;
        })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(kRepetitions)
        ->ComputeStatistics(
            "min",
            [](const std::vector<double> &v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); })
        ->ReportAggregatesOnly(true);
}

} /* namespace */

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    std::string error;
    if (!d2xxsim::configure(bench::loopbackConfig(1), &error) || !bench::openChannel(0, &channel, &error)) {
        std::fprintf(stderr, "bench_batch: %s\n", error.c_str());
        return 1;
    }
    add("batch/check/regs", registerReads(), false);
    add("batch/encode/regs", registerReads(), true);
    add("batch/check/pages", pages(), false);
    add("batch/encode/pages", pages(), true);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    SPI_CloseChannel(channel.handle);
    return 0;
}
