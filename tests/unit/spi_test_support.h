/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * spi_test_support.h --
 *
 *	Shared helpers of the SPI master tests: hex conversion, the driver
 *	trace split into calls, emptying the channel-configuration list, and a
 *	fixture that puts one opened channel on an emulated bus.
 */
#ifndef SPI_TEST_SUPPORT_H
#define SPI_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "d2xxsim.h"
#include "trace_support.h"
#include "spi_master.h"

namespace spitest {

using tracetest::Call;
using tracetest::hex;
using tracetest::parseLine;

/* Bytes of `length` counting up from `seed`, a recognisable pattern. */
inline std::vector<uint8_t> pattern(size_t length, uint8_t seed = 0)
{
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; i++) {
        out[i] = (uint8_t)(seed + i * 7 + (i >> 8));
    }
    return out;
}

/* The captured trace as calls, only those of the functions given (all
 * when empty). */
inline std::vector<Call> calls(const std::vector<std::string> &functions = {})
{
    std::vector<Call> out;
    for (const std::string &line : d2xxsim::trace()) {
        Call call = parseLine(line);
        bool wanted = functions.empty();
        for (const std::string &f : functions) {
            wanted = wanted || call.function == f;
        }
        if (wanted) {
            out.push_back(call);
        }
    }
    return out;
}

/* The data of every FT_Write in the captured trace, in order, as hex. */
inline std::vector<std::string> writes()
{
    std::vector<std::string> out;
    for (const Call &call : calls({"FT_Write"})) {
        out.push_back(call.field("data"));
    }
    return out;
}

/* Sequence of the data-moving calls: "W:<hex>" per write, "R:<length asked>"
 * per read, in order. */
inline std::vector<std::string> wire()
{
    std::vector<std::string> out;
    for (const Call &call : calls({"FT_Write", "FT_Read"})) {
        if (call.function == "FT_Write") {
            out.push_back("W:" + call.field("data"));
        } else {
            out.push_back("R:" + call.field("want"));
        }
    }
    return out;
}

/* A test-name suffix made from a case label: letters and digits kept,
 * every other run of characters becomes one underscore. */
inline std::string caseName(const char *label)
{
    std::string out;
    for (const char *p = label; *p; p++) {
        bool word = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
        if (word) {
            out += *p;
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    while (!out.empty() && out.back() == '_') {
        out.pop_back();
    }
    return out;
}

/* Test-name generator for parameters that carry a `name` label. */
struct ByName {
    template <typename T>
    std::string operator()(const testing::TestParamInfo<T> &info) const
    {
        return caseName(info.param.name);
    }
};

/* Test-name generator for an SPI mode parameter. */
struct ByMode {
    std::string operator()(const testing::TestParamInfo<unsigned> &info) const
    {
        return "mode" + std::to_string(info.param);
    }
};

/* Removes every entry of the channel-configuration list. */
inline void clearList()
{
    while (ListHead != NULL) {
        SPI_DelChannelConfig(ListHead->handle);
    }
}

/* Number of entries in the list. */
inline int listLength()
{
    int n = 0;
    for (ChannelNode *node = ListHead; node != NULL; node = node->next) {
        n++;
    }
    return n;
}

/* JSON of a device list with one single-channel hi-speed device whose SPI
 * devices are given as the JSON array text `spi`. */
inline std::string oneDevice(const std::string &spi = "[]")
{
    return "{\"devices\":[{\"type\":8,\"spi\":" + spi + "}]}";
}

/* A configuration with a 1 MHz clock and the given options and pin word. */
inline ChannelConfig makeConfig(uint32_t options, uint32_t pins)
{
    ChannelConfig config = {};
    config.clockRate = 1000000;
    config.latencyTimer = 2;
    config.configOptions = options;
    config.pins = pins;
    return config;
}

/*
 * Fixture: the emulator reset to the device list of json(), channel 0
 * opened through SPI_OpenChannel, the trace captured. TearDown closes what
 * is still open and empties the list.
 */
class SpiSimFixture : public testing::Test {
protected:
    DeviceHandle handle = nullptr;

    virtual std::string json() const { return oneDevice(); }

    void SetUp() override
    {
        clearList();
        d2xxsim::reset();
        std::string error;
        ASSERT_TRUE(d2xxsim::configure(json(), &error)) << error;
        ASSERT_EQ(SPI_OpenChannel(0, &handle), (FT_STATUS)FT_OK);
        d2xxsim::setTraceCapture(true);
    }

    void TearDown() override
    {
        d2xxsim::clearFaults();
        clearList();
        d2xxsim::reset();
    }

    /* Initialises the channel with `config` and empties the trace. */
    void init(ChannelConfig config)
    {
        ASSERT_EQ(SPI_InitChannel(handle, &config), (FT_STATUS)FT_OK);
        d2xxsim::clearTrace();
    }

    /* The stored configuration of the channel (null when it has none). */
    ChannelConfig *stored()
    {
        ChannelConfig *config = nullptr;
        return SPI_GetChannelConfig(handle, &config) == FT_OK ? config : nullptr;
    }
};

} /* namespace spitest */

#endif /* SPI_TEST_SUPPORT_H */
