/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * mid_test_support.h --
 *
 *	Shared helpers of the device-layer tests: the driver trace split into
 *	calls, hex text, and a fixture that opens one emulated channel with the
 *	device layer and captures the traffic.
 */
#ifndef MID_TEST_SUPPORT_H
#define MID_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "d2xx_calls.h"
#include "d2xxsim.h"
#include "trace_support.h"
#include "infra.h"
#include "mid.h"

namespace midtest {

using tracetest::Call;
using tracetest::hex;
using tracetest::parseLine;

/* The captured trace as calls. */
inline std::vector<Call> calls()
{
    std::vector<Call> out;
    for (const std::string &line : d2xxsim::trace()) {
        out.push_back(parseLine(line));
    }
    return out;
}

/* The captured trace in short form: the function name without its "FT_"
 * prefix, with ":<hex>" for the bytes of a write and "<want" for the
 * length a read asked for. */
inline std::vector<std::string> steps()
{
    std::vector<std::string> out;
    for (const Call &call : calls()) {
        std::string name = call.function.substr(0, 3) == "FT_" ? call.function.substr(3) : call.function;
        if (call.function == "FT_Write") {
            name += ":" + call.field("data");
        } else if (call.function == "FT_Read") {
            name += "<" + call.field("want");
        }
        out.push_back(name);
    }
    return out;
}

/* The setting calls of the captured trace (purge, USB parameters, special
 * characters, time-outs, latency, bit mode) with their arguments:
 * "FT_Purge mask=3", keys in alphabetical order. */
inline std::vector<std::string> settingCalls()
{
    static const char *const functions[] = {"FT_Purge",       "FT_SetUSBParameters", "FT_SetChars",
                                            "FT_SetTimeouts", "FT_SetLatencyTimer",  "FT_SetBitMode"};
    std::vector<std::string> out;
    for (const Call &call : calls()) {
        for (const char *function : functions) {
            if (call.function != function) {
                continue;
            }
            std::string text = call.function;
            for (const auto &field : call.fields) {
                if (field.first != "dev" && field.first != "status" && field.first != "t") {
                    text += " " + field.first + "=" + field.second;
                }
            }
            out.push_back(text);
        }
    }
    return out;
}

/* The data of every FT_Write in the captured trace, in order. */
inline std::vector<std::string> writes()
{
    std::vector<std::string> out;
    for (const Call &call : calls()) {
        if (call.function == "FT_Write") {
            out.push_back(call.field("data"));
        }
    }
    return out;
}

/* Number of captured calls of one driver function. */
inline size_t countOf(const std::string &function)
{
    size_t n = 0;
    for (const Call &call : calls()) {
        n += call.function == function ? 1 : 0;
    }
    return n;
}

/* JSON of a device list: one object per entry, given as JSON text. */
inline std::string deviceList(const std::vector<std::string> &entries)
{
    std::string json = "{\"devices\":[";
    for (size_t i = 0; i < entries.size(); i++) {
        json += (i ? "," : "") + entries[i];
    }
    return json + "]}";
}

/* One list entry of a device type and location id. */
inline std::string entry(uint32_t type, uint32_t locid)
{
    return "{\"type\":" + std::to_string(type) + ",\"locid\":" + std::to_string(locid) + "}";
}

/* The driver's device list, read directly through the table. */
inline std::vector<DeviceInfoNode> driverList()
{
    uint32_t count = 0;
    EXPECT_EQ(D2xx_CreateDeviceInfoList(&count), (FT_STATUS)FT_OK);
    std::vector<DeviceInfoNode> list(count);
    if (count > 0) {
        EXPECT_EQ(D2xx_GetDeviceInfoList(list.data(), &count), (FT_STATUS)FT_OK);
        list.resize(count);
    }
    return list;
}

/* Replaces the emulated device list; fails the test on a bad text. */
inline void configure(const std::string &json)
{
    std::string error;
    ASSERT_TRUE(d2xxsim::configure(json, &error)) << error;
}

/*
 * Fixture: the emulator reset to one channel of deviceType() at list
 * position 0, opened with FT_OpenChannel, the trace captured from then on.
 */
class ChannelTest : public testing::Test {
protected:
    DeviceHandle handle = nullptr;

    virtual uint32_t deviceType() const { return 8; }

    void SetUp() override
    {
        d2xxsim::reset();
        configure(deviceList({entry(deviceType(), 0x11)}));
        ASSERT_EQ(FT_OpenChannel(CHANNEL_PROTOCOL_SPI, 1, &handle), (FT_STATUS)FT_OK);
        d2xxsim::setTraceCapture(true);
    }

    void TearDown() override { d2xxsim::reset(); }

    /* Switches the MPSSE on and empties the trace. */
    void enableMpsse()
    {
        ASSERT_EQ(Mid_EnableMPSSEIn(handle), (FT_STATUS)FT_OK);
        d2xxsim::clearTrace();
    }

    /* Puts `bytes` into the receive queue, as if the chip had answered
     * them, and empties the trace. */
    void queueBytes(const std::vector<uint8_t> &bytes)
    {
        ASSERT_TRUE(d2xxsim::injectAnswer(0, bytes));
        d2xxsim::clearTrace();
    }

    /* Bytes the driver reports waiting. */
    uint32_t queued()
    {
        uint32_t waiting = 0;
        EXPECT_EQ(D2xx_GetQueueStatus(handle, &waiting), (FT_STATUS)FT_OK);
        return waiting;
    }
};

} /* namespace midtest */

#endif /* MID_TEST_SUPPORT_H */
