/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * vcd.cpp --
 *
 *	Writes the value-change dump of the emulated pins.
 */
#include "vcd.h"

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstring>

#include <unistd.h>

namespace d2xxemu {

Vcd::~Vcd()
{
    close();
}

/*
 * code --
 *	Takes a signal number; returns its short identifier in the dump.
 */
std::string Vcd::code(size_t signal)
{
    // Base-94 digits, lowest first, over the printable characters '!' to '~': signal 0 gives "!",
    // 93 gives "~" and 94 takes two characters. The loop runs at least once, so signal 0 gets an
    // identifier too.
    std::string id;
    do {
        id += static_cast<char>('!' + signal % 94);
        signal /= 94;
    } while (signal > 0);
    return id;
}

void Vcd::writeHeader(const std::vector<uint16_t> &levels)
{
    std::fprintf(file_, "$comment d2xxsim emulated channel pins $end\n$timescale 1 ns $end\n");
    std::fprintf(file_, "$scope module d2xxsim $end\n");
    for (size_t p = 0; p < levels.size(); p++) {
        for (int pin = 0; pin < 16; pin++) {
            // The number p * 16 + pin must be formed the same way here, in the initial values and
            // in pins(). Channel 1, pin 9 is signal 25, named d1_gpio1.
            std::fprintf(file_, "$var wire 1 %s d%zu_%s%d $end\n", code(p * 16 + pin).c_str(), p,
                         pin < 8 ? "dbus" : "gpio", pin % 8);
        }
    }
    std::fprintf(file_, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    for (size_t p = 0; p < levels.size(); p++) {
        for (int pin = 0; pin < 16; pin++) {
            std::fprintf(file_, "%d%s\n", (levels[p] >> pin) & 1, code(p * 16 + pin).c_str());
        }
    }
    std::fprintf(file_, "$end\n");
}

bool Vcd::open(const std::string &path, const std::vector<uint16_t> &levels, std::string *error)
{
    close();
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    owner_ = getpid();
    writtenNs_ = 0;
    tailNs_ = 1;
    last_ = levels;
    writeHeader(levels);
    std::fflush(file_);
    return true;
}

void Vcd::close()
{
    if (file_ != nullptr) {
        // tailNs_ is at least 1, so this time lies after every timestamp written before.
        std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(writtenNs_ + tailNs_));
        std::fclose(file_);
        file_ = nullptr;
    }
}

bool Vcd::ownedHere() const
{
    return file_ != nullptr && owner_ == getpid();
}

void Vcd::pins(int position, uint8_t low, uint8_t high, double timePs, double periodPs)
{
    if (file_ == nullptr || position < 0 || static_cast<size_t>(position) >= last_.size()) {
        return;
    }
    // The low byte takes bits 0 to 7, the high byte 8 to 15. Going from 0x0008 to 0x0009 gives
    // changed = 0x0001, so one signal is written.
    uint16_t levels = static_cast<uint16_t>(low | high << 8);
    uint16_t changed = static_cast<uint16_t>(levels ^ last_[position]);
    if (changed == 0) {
        return;
    }
    uint64_t ns = static_cast<uint64_t>(std::llround(timePs / 1000.0));
    // A period that rounds to 0 ns still counts as 1; 33333 ps gives 33.
    tailNs_ = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(periodPs / 1000.0)));
    if (ns > writtenNs_) {
        writtenNs_ = ns;
        std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(ns));
    }
    for (int pin = 0; pin < 16; pin++) {
        if ((changed >> pin) & 1) {
            std::fprintf(file_, "%d%s\n", (levels >> pin) & 1,
                         code(static_cast<size_t>(position) * 16 + pin).c_str());
        }
    }
    last_[position] = levels;
}

void Vcd::flush()
{
    if (file_ != nullptr) {
        std::fflush(file_);
    }
}

} // namespace d2xxemu
