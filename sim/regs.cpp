/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * regs.cpp --
 *
 *	The "regs" device: 128 byte-wide registers. The first byte of a
 *	selection names the access: bit 7 set reads, clear writes, bits 0-6
 *	the address; every following byte reads or writes one register, the
 *	address going up by one (and wrapping) after each.
 */
#include <cstring>

#include "spimodel.h"

namespace d2xxemu {

namespace {

constexpr size_t kRegisterCount = 128;
constexpr uint8_t kReadBit = 0x80;

class RegsModel : public SpiModel {
public:
    RegsModel() { std::memset(regs_, 0, sizeof regs_); }

    void select() override { pos_ = 0; }
    bool mayForceHigh() const override { return false; }
    uint8_t nextOut() override { return pos_ >= 1 && read_ ? regs_[current()] : 0; }
    void receive(uint8_t byte) override;

    size_t memorySize() const override { return kRegisterCount; }
    bool readMemory(size_t offset, uint8_t *out, size_t length) const override;
    bool writeMemory(size_t offset, const uint8_t *data, size_t length) override;

private:
    /* Register of the current data byte. */
    size_t current() const { return (address_ + pos_ - 1) % kRegisterCount; }

    uint8_t regs_[kRegisterCount];
    size_t pos_ = 0;
    bool read_ = false;
    uint8_t address_ = 0;
};

void RegsModel::receive(uint8_t byte)
{
    if (pos_ == 0) {
        read_ = (byte & kReadBit) != 0;
        address_ = byte & 0x7F;
    } else if (!read_) {
        regs_[current()] = byte;
    }
    pos_++;
}

bool RegsModel::readMemory(size_t offset, uint8_t *out, size_t length) const
{
    if (offset > kRegisterCount || length > kRegisterCount - offset) {
        return false;
    }
    std::memcpy(out, regs_ + offset, length);
    return true;
}

bool RegsModel::writeMemory(size_t offset, const uint8_t *data, size_t length)
{
    if (offset > kRegisterCount || length > kRegisterCount - offset) {
        return false;
    }
    std::memcpy(regs_ + offset, data, length);
    return true;
}

} // namespace

std::unique_ptr<SpiModel> makeRegs()
{
    return std::make_unique<RegsModel>();
}

} // namespace d2xxemu
