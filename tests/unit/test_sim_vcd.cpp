/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * test_sim_vcd.cpp --
 *
 *	The waveform of the emulated pins: its layout and timing, and decodes
 *	by an independent SPI decoder (sigrok-cli) in every SPI mode, in byte
 *	and bit units, compared with what was sent and answered. Any output of
 *	the decoder on stderr counts as a failure, since it exits 0 even when
 *	a channel name is wrong. Each file ends with the transaction decoded,
 *	so the decodes also show that its last byte is in the file.
 */
#include "sim_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

using simtest::Bytes;
using simtest::RawSpi;
using simtest::SimTest;

namespace {

/* One value change in the dump. */
struct Change {
    uint64_t time;
    std::string signal;
    int value;
};

/* A parsed dump: signal names, the values at time 0, later changes. */
struct Dump {
    std::string timescale;
    std::vector<std::string> signals;
    std::map<std::string, int> initial;
    std::vector<Change> changes;
};

Dump parseVcd(const std::string &path)
{
    Dump dump;
    std::ifstream in(path);
    std::map<std::string, std::string> names;
    std::string word;
    uint64_t time = 0;
    bool inDump = false;
    while (in >> word) {
        if (word == "$timescale") {
            std::string unit, end;
            in >> dump.timescale >> unit >> end;
            dump.timescale += " " + unit;
        } else if (word == "$var") {
            std::string type, width, id, name, end;
            in >> type >> width >> id >> name >> end;
            names[id] = name;
            dump.signals.push_back(name);
        } else if (word == "$dumpvars") {
            inDump = true;
        } else if (word == "$end") {
            inDump = false;
        } else if (word[0] == '#') {
            time = std::stoull(word.substr(1));
        } else if ((word[0] == '0' || word[0] == '1') && names.count(word.substr(1))) {
            const std::string &name = names[word.substr(1)];
            if (inDump) {
                dump.initial[name] = word[0] - '0';
            } else {
                dump.changes.push_back({time, name, word[0] - '0'});
            }
        }
    }
    return dump;
}

std::vector<uint64_t> timesOf(const Dump &dump, const std::string &signal)
{
    std::vector<uint64_t> times;
    for (const Change &c : dump.changes) {
        if (c.signal == signal) times.push_back(c.time);
    }
    return times;
}

/* Returns true when sigrok-cli can be run. */
bool haveSigrok()
{
    return std::system("sigrok-cli --version >/dev/null 2>&1") == 0;
}

std::string fileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* Takes a dump file, an SPI mode and the data line to show; returns the
 * bytes sigrok-cli decodes, with its stderr in *errors. */
Bytes decode(const std::string &vcd, int mode, const char *line, std::string *errors)
{
    std::string out = vcd + "." + line + ".bin", err = vcd + ".err";
    std::ostringstream command;
    command << "sigrok-cli -I vcd -i '" << vcd << "' -P spi:clk=d0_dbus0:mosi=d0_dbus1:miso=d0_dbus2:cs=d0_dbus3"
            << ":cpol=" << (mode >> 1) << ":cpha=" << (mode & 1) << " -B spi=" << line << " >'" << out << "' 2>'"
            << err << "'";
    int status = std::system(command.str().c_str());
    *errors = fileText(err);
    if (status != 0) {
        *errors += "exit status " + std::to_string(status);
    }
    std::string bytes = fileText(out);
    return Bytes(bytes.begin(), bytes.end());
}

class VcdTest : public SimTest {
protected:
    /* Takes a device-list JSON; lists it and starts a fresh waveform. */
    std::string startVcd(const std::string &name, const std::string &json)
    {
        std::string path = ::testing::TempDir() + name;
        configure(json);
        std::string error;
        EXPECT_TRUE(d2xxsim::setVcd(path, &error)) << error;
        return path;
    }

    static void stopVcd()
    {
        std::string error;
        d2xxsim::setVcd("", &error);
    }
};

const char *kFlashJson = R"({"devices":[{"spi":[{"cs":3,"size":4096,"mode":MODE}]},{"type":6}]})";

std::string withMode(int mode)
{
    std::string json = kFlashJson;
    json.replace(json.find("MODE"), 4, std::to_string(mode));
    return json;
}

} // namespace

TEST_F(VcdTest, EveryListedChannelHasSixteenSignalsFromTimeZero)
{
    std::string path = ::testing::TempDir() + "sim_env.vcd";
    std::remove(path.c_str());
    setenv("D2XXSIM_CONFIG", "", 1);
    setenv("D2XXSIM_VCD", path.c_str(), 1);
    d2xxsim::reset();
    configure(R"({"devices":[{"spi":[{"cs":3}]},{"type":4}]})");
    DeviceHandle handle = openMpsse();
    write(handle, {0x80, 0x08, 0x0B, 0x82, 0x01, 0x01});
    FT_Close(handle);
    setenv("D2XXSIM_VCD", "", 1);
    d2xxsim::reset();

    Dump dump = parseVcd(path);
    EXPECT_EQ(dump.timescale, "1 ns");
    ASSERT_EQ(dump.signals.size(), 32u);
    for (int p = 0; p < 2; p++) {
        for (int pin = 0; pin < 8; pin++) {
            for (const char *kind : {"dbus", "gpio"}) {
                std::string name = "d" + std::to_string(p) + "_" + kind + std::to_string(pin);
                EXPECT_EQ(dump.initial.count(name), 1u) << name;
            }
        }
    }
    EXPECT_EQ(dump.initial["d0_dbus3"], 1) << "an undriven select rests inactive";
    EXPECT_EQ(dump.initial["d0_dbus0"], 0);
    ASSERT_FALSE(timesOf(dump, "d0_gpio0").empty());
}

TEST_F(VcdTest, EdgesAreOneHalfPeriodApartAndDataFollowsThem)
{
    std::string path = startVcd("sim_timing.vcd", withMode(0));
    DeviceHandle handle = openMpsse();
    /* 1 MHz: half period 500 ns. */
    write(handle, {0x8B, 0x86, 0x05, 0x00, 0x80, 0x08, 0x0B, 0x80, 0x00, 0x0B, 0x11, 0x01, 0x00, 0x5A, 0xC3});
    /* The host's own pause is left out (D2XXSIM_HOSTTIME=0). */
    usleep(20000);
    write(handle, {0x80, 0x08, 0x0B});
    stopVcd();

    Dump dump = parseVcd(path);
    std::vector<uint64_t> clock = timesOf(dump, "d0_dbus0");
    ASSERT_EQ(clock.size(), 32u);
    for (size_t i = 1; i < clock.size(); i++) {
        EXPECT_EQ(clock[i] - clock[i - 1], 500u) << "edge " << i;
    }
    for (uint64_t t : timesOf(dump, "d0_dbus1")) {
        if (t > clock.back()) {
            continue; /* the closing pin command */
        }
        /* Each data change comes a little after a clock edge, never on it. */
        auto edge = std::upper_bound(clock.begin(), clock.end(), t);
        ASSERT_NE(edge, clock.begin()) << "data change at " << t << " before the first edge";
        uint64_t after = t - *(edge - 1);
        EXPECT_GT(after, 0u) << t;
        EXPECT_LT(after, 250u) << t;
    }
    std::vector<uint64_t> select = timesOf(dump, "d0_dbus3");
    ASSERT_EQ(select.size(), 2u);
    /* Modeled time: the first write's bytes are in the chip after one
     * 125 us transfer; four short commands (0.4 us) and 16 bits at 1 MHz
     * follow. The second write arrives one transfer after the first
     * returned (at 125 us), and its pin command takes 0.1 us: 108.7 us
     * from the last clock edge to the select's release. */
    EXPECT_EQ(select[1] - clock.back(), 108700u);
    EXPECT_EQ(clock.front() - select[0], 500u) << "half a period after the select";
}

TEST_F(VcdTest, SigrokDecodesEveryModeInByteAndBitUnits)
{
    if (!haveSigrok()) {
        GTEST_SKIP() << "sigrok-cli is not installed";
    }
    Bytes contents(300);
    for (size_t i = 0; i < contents.size(); i++) contents[i] = static_cast<uint8_t>(i * 7 + 3);
    for (int mode = 0; mode < 4; mode++) {
        for (bool bits : {false, true}) {
            std::string name = "sim_decode_" + std::to_string(mode) + (bits ? "_bits.vcd" : "_bytes.vcd");
            std::string path = startVcd(name, withMode(mode));
            ASSERT_TRUE(d2xxsim::setDeviceMemory(0, 3, 0x100, contents));
            DeviceHandle handle = openMpsse();
            /* 30 MHz, the fastest clock, to keep the dump small. */
            write(handle, {0x8A, 0x86, 0x00, 0x00});
            RawSpi spi(handle, mode, 3);
            const simtest::SpiMode &m = spi.mode();
            Bytes script = spi.pins(true);
            Bytes mosi, miso;
            if (bits) {
                /* JEDEC id: 0x9F as 5 + 3 bits, the id as 8-bit reads. */
                RawSpi::append(&script, {m.readWriteBits, 0x04, 0x9F, m.readWriteBits, 0x02, 0xE0});
                RawSpi::append(&script, {m.readBits, 0x07, m.readBits, 0x07, m.readBits, 0x07, 0x87});
                mosi = {0x9F, 0xFF, 0xFF, 0xFF};
                miso = {0x00, 0xEF, 0x40, 0x17};
            } else {
                /* Read 300 bytes at 0x100, full duplex. */
                Bytes out = {0x03, 0x00, 0x01, 0x00};
                out.resize(4 + contents.size(), 0x00);
                RawSpi::append(&script,
                               {m.readWrite, RawSpi::lengthLow(out.size()), RawSpi::lengthHigh(out.size())});
                RawSpi::append(&script, out);
                mosi = out;
                miso = Bytes(4, 0x00);
                RawSpi::append(&miso, contents);
            }
            RawSpi::append(&script, spi.pins(false));
            Bytes answer = spi.command(script);
            FT_Close(handle);
            stopVcd();
            if (bits) {
                EXPECT_EQ(answer, (Bytes{0x00, 0x00, 0xEF, 0x40, 0x17})) << name;
            } else {
                EXPECT_EQ(answer, miso) << name;
            }
            std::string errors;
            EXPECT_EQ(decode(path, mode, "mosi", &errors), mosi) << name;
            EXPECT_EQ(errors, "") << name;
            EXPECT_EQ(decode(path, mode, "miso", &errors), miso) << name;
            EXPECT_EQ(errors, "") << name;
        }
    }
}

TEST_F(VcdTest, UnwritableFileIsReported)
{
    std::string error;
    EXPECT_FALSE(d2xxsim::setVcd("/nonexistent-dir/x.vcd", &error));
    EXPECT_NE(error, "");
    /* The emulator carries on without a waveform. */
    DeviceHandle handle = openMpsse();
    EXPECT_EQ(exchange(handle, {0xAA}), (Bytes{0xFA, 0xAA}));
}

/* The trailer (one SCK period after the last change) is written once, by
 * the process that opened the file: a child forked from it that exits
 * (running the emulator's end-of-process step) leaves the parent's file as
 * it was, and stopping the waveform writes the trailer, which a second stop
 * does not repeat. */
TEST_F(VcdTest, TheTrailerIsWrittenOnceAndOnlyByTheOpeningProcess)
{
    std::string path = startVcd("sim_trailer.vcd", withMode(0));
    DeviceHandle handle = openMpsse();
    write(handle, {0x8A, 0x86, 0x1D, 0x00, 0x80, 0x00, 0x0B, 0x80, 0x08, 0x0B}); /* 1 MHz; select, release */
    auto lines = [&path]() {
        std::vector<std::string> out;
        std::istringstream in(fileText(path));
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    };
    std::vector<std::string> before = lines();
    ASSERT_GE(before.size(), 2u);
    ASSERT_NE(before.back()[0], '#') << "the last change ends the file while it is written";

    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(lines(), before) << "the child wrote to its parent's waveform";

    stopVcd();
    stopVcd();
    std::vector<std::string> after = lines();
    ASSERT_EQ(after.size(), before.size() + 1);
    /* The release at the last change's time, then one period of 1 MHz. */
    uint64_t last = 0;
    for (const std::string &line : before) {
        if (line[0] == '#') last = std::stoull(line.substr(1));
    }
    EXPECT_EQ(after.back(), "#" + std::to_string(last + 1000));
}
