/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * bench_spi.cpp --
 *
 *	Google Benchmark timings of the C layers over the stand-in driver,
 *	with a loopback device on DBUS3 and neither trace nor waveform:
 *
 *	  data/<layer>/<op>/<bytes>     byte-unit transfers, chip select
 *	                                asserted before, held after
 *	  small/spi/<op>/<bytes>/<cs>   1-16 byte transfers, cs = held | default
 *	  bits/<layer>/<op>/4096        bit-unit transfers
 *	  init/spi                      one SPI_InitChannel
 *	  emu/<op>/4096                 the baseline again, a fixed number of
 *	                                iterations: the emulator's own speed
 *
 *	With --waveform only the emu rows run; start it with D2XXSIM_VCD set
 *	to see what the waveform costs.
 *	<layer> is "spi" (the SPI_ functions) or "base": the same MPSSE command
 *	bytes handed straight to the driver's FT_Write and FT_Read, in pieces
 *	of at most 65536 bytes, the least any stack can cost here. <op> is
 *	read, write or readwrite. Every benchmark reports the minimum of its
 *	repetitions ("_min"), the figure least disturbed by other load.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "baseline.h"
#include "d2xxsim.h"
#include "spi_master.h"

namespace {

using bench::Op;

/* Transfer options: chip select asserted before and held after (no
 * release sleep), and the default of the Tcl layer (asserted and
 * released, with the 2000 us sleep). */
const uint32_t kHeld = SPI_XFER_CS_ENABLE;
const uint32_t kDefault = SPI_XFER_CS_ENABLE | SPI_XFER_CS_DISABLE;

const uint32_t kBitSize = 4096;
/* Repetitions of most rows (the minimum is reported); iterations per
 * repetition of the emulator rows (a waveform costs about 250 bytes of
 * file per data byte, so they stay few). */
const int kRepetitions = 25;
const int kEmulatorIterations = 5;
const int kEmulatorRepetitions = 3;
const uint32_t kEmulatorSize = 4096;
/* SPI data bytes the emulator rows move in one run (two operations). */
const uint64_t kEmulatorBytes = 2ull * kEmulatorIterations * kEmulatorRepetitions * kEmulatorSize;

/* The one channel every benchmark uses. */
bench::Channel channel;

/*
 * fail --
 *	Takes a message; prints it on stderr and ends the process with 1.
 */
[[noreturn]] void fail(const std::string &message)
{
    std::fprintf(stderr, "bench_spi: %s\n", message.c_str());
    std::exit(1);
}

/*
 * openChannel --
 *	Takes nothing; loads the loopback device list and opens and initialises
 *	channel 0. Ends the process on any failure.
 */
void openChannel()
{
    std::string error;
    if (!d2xxsim::configure(bench::loopbackConfig(1), &error)) {
        fail("stand-in driver refused the device list: " + error);
    }
    if (!bench::openChannel(0, &channel, &error)) {
        fail(error);
    }
}

/* ---------------------------------------------------------------------- */
/* The SPI_ functions                                                      */
/* ---------------------------------------------------------------------- */

/*
 * spiTransfer --
 *	Takes an operation, a size and TransferOptions; runs SPI_Read,
 *	SPI_Write or SPI_ReadWrite over the shared buffers. Returns true when
 *	the call succeeded and moved the whole size.
 */
bool spiTransfer(Op op, uint32_t size, uint32_t options)
{
    uint32_t transferred = 0;
    FT_STATUS status;
    switch (op) {
    case Op::Read: status = SPI_Read(channel.handle, channel.in.data(), size, &transferred, options); break;
    case Op::Write: status = SPI_Write(channel.handle, channel.out.data(), size, &transferred, options); break;
    default:
        status = SPI_ReadWrite(channel.handle, channel.in.data(), channel.out.data(), size, &transferred, options);
        break;
    }
    return status == FT_OK && transferred == size;
}

/* ---------------------------------------------------------------------- */
/* Registration                                                            */
/* ---------------------------------------------------------------------- */

/*
 * runLoop --
 *	Takes the benchmark state, a transfer and the bytes it moves; runs the
 *	transfer once per iteration, stopping the benchmark with an error when
 *	it fails.
 */
void runLoop(benchmark::State &state, const std::function<bool()> &transfer, uint64_t bytes)
{
    for (auto _ : state) {
        if (!transfer()) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

/*
 * minimum --
 *	Takes the per-repetition figures; returns the smallest.
 */
double minimum(const std::vector<double> &values)
{
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

/*
 * add --
 *	Takes a name, a transfer, the bytes it moves, a minimum time per
 *	repetition and a repetition count; registers the benchmark with real
 *	time, reporting only the aggregates, the minimum among them.
 */
void add(const std::string &name, std::function<bool()> transfer, uint64_t bytes, double minTime, int repetitions)
{
    benchmark::RegisterBenchmark(name.c_str(),
                                 [transfer, bytes](benchmark::State &state) { runLoop(state, transfer, bytes); })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(minTime)
        ->Repetitions(repetitions)
        ->ComputeStatistics("min", minimum)
        ->ReportAggregatesOnly(true);
}

using bench::opName;

const Op kOps[] = {Op::Read, Op::Write, Op::ReadWrite};

/*
 * registerData --
 *	Registers the byte-unit rows of both layers for 4 KiB to 16 MiB.
 */
void registerData()
{
    const uint32_t sizes[] = {4u << 10, 64u << 10, 1u << 20, 16u << 20};
    for (uint32_t size : sizes) {
        for (Op op : kOps) {
            std::string tail = std::string(opName(op)) + "/" + std::to_string(size);
            double minTime = size >= (16u << 20) ? 0.08 : 0.02;
            add(
                "data/base/" + tail, [op, size] { return bench::baseBytes(channel, op, size); }, size, minTime,
                kRepetitions);
            add(
                "data/spi/" + tail, [op, size] { return spiTransfer(op, size, kHeld); }, size, minTime,
                kRepetitions);
        }
    }
}

/*
 * registerSmall --
 *	Registers the 1, 4 and 16 byte SPI_ rows with chip select held and with
 *	the default options.
 */
void registerSmall()
{
    const uint32_t sizes[] = {1, 4, 16};
    for (uint32_t size : sizes) {
        for (Op op : kOps) {
            std::string tail = std::string(opName(op)) + "/" + std::to_string(size);
            add(
                "small/spi/" + tail + "/held", [op, size] { return spiTransfer(op, size, kHeld); }, size, 0.02,
                kRepetitions);
            add(
                "small/spi/" + tail + "/default", [op, size] { return spiTransfer(op, size, kDefault); }, size,
                0.05, 3);
        }
    }
}

/*
 * registerBits --
 *	Registers the 4096-bit rows of both layers.
 */
void registerBits()
{
    for (Op op : kOps) {
        std::string tail = std::string(opName(op)) + "/" + std::to_string(kBitSize);
        add(
            "bits/base/" + tail, [op] { return bench::baseBits(channel, op, kBitSize); }, kBitSize / 8, 0.02,
            kRepetitions);
        add(
            "bits/spi/" + tail, [op] { return spiTransfer(op, kBitSize, kHeld | SPI_XFER_SIZE_IN_BITS); },
            kBitSize / 8, 0.02, kRepetitions);
    }
}

/*
 * registerInit --
 *	Registers one SPI_InitChannel per iteration, a few iterations only (its
 *	sleeps make it take more than 70 ms).
 */
void registerInit()
{
    benchmark::RegisterBenchmark("init/spi",
                                 [](benchmark::State &state) {
                                     runLoop(
                                         state,
                                         [] {
                                             ChannelConfig config = channel.config;
                                             return SPI_InitChannel(channel.handle, &config) == FT_OK;
                                         },
                                         0);
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(3)
        ->ComputeStatistics("min", minimum)
        ->ReportAggregatesOnly(true);
}

/*
 * registerEmulator --
 *	Registers the emulator rows: 4 KiB read and write straight to the
 *	driver, a fixed small number of iterations so that a run with a
 *	waveform writes a bounded file.
 */
void registerEmulator()
{
    const uint32_t size = kEmulatorSize;
    for (Op op : {Op::Read, Op::Write}) {
        std::string name = std::string("emu/") + opName(op) + "/" + std::to_string(size);
        benchmark::RegisterBenchmark(name.c_str(),
                                     [op, size](benchmark::State &state) {
                                         runLoop(
                                             state, [op, size] { return bench::baseBytes(channel, op, size); },
                                             size);
                                     })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(kEmulatorIterations)
            ->Repetitions(kEmulatorRepetitions)
            ->ComputeStatistics("min", minimum)
            ->ReportAggregatesOnly(true);
    }
}

/*
 * takeFlag --
 *	Takes the argument vector and a flag; removes every occurrence of the
 *	flag from it. Returns true when there was one.
 */
bool takeFlag(int *argc, char **argv, const char *flag)
{
    bool found = false;
    int kept = 1;
    for (int i = 1; i < *argc; i++) {
        if (std::strcmp(argv[i], flag) == 0) {
            found = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    return found;
}

} /* namespace */

int main(int argc, char **argv)
{
    bool waveformOnly = takeFlag(&argc, argv, "--waveform");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    openChannel();
    if (!waveformOnly) {
        registerData();
        registerSmall();
        registerBits();
        registerInit();
    }
    registerEmulator();
    benchmark::AddCustomContext("device", "loopback on DBUS3, mode 0, 30 MHz");
    benchmark::AddCustomContext("emu_bytes", std::to_string(kEmulatorBytes));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    SPI_CloseChannel(channel.handle);
    return 0;
}
