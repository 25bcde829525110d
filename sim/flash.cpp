/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * flash.cpp --
 *
 *	A 25-series serial NOR flash: the command state machine. Commands:
 *	0x9F read JEDEC id, 0x03 read, 0x0B fast read (one dummy byte), 0x05
 *	read status, 0x06 / 0x04 write enable / disable, 0x01 write status,
 *	0x02 page program (256-byte pages that wrap, bits only cleared), 0x20
 *	/ 0x52 / 0xD8 4 / 32 / 64 KiB erase, 0xC7 / 0x60 chip erase, 0xAB
 *	release power-down / read device id, 0x5A read SFDP (3 address bytes,
 *	one dummy byte; 0xFF past the table). Parts with 4-byte opcodes add
 *	0x13 read, 0x0C fast read, 0x12 program, 0x21 / 0xDC 4 / 64 KiB erase
 *	with 4 address bytes; parts with a 4-byte mode add 0xB7 / 0xE9, which
 *	make the 3-byte commands take 4 address bytes until left; parts with a
 *	global unlock obey 0x98.
 *
 *	Status register: bit 0 busy, bit 1 write-enable latch, bits 2-4 BP0-BP2
 *	and bit 5 TB (block protection), bits 6-7 kept as written. Writes,
 *	programs and erases act when the select is released after whole bytes,
 *	as on real parts; while busy only 0x05 is obeyed. Busy lasts the
 *	part's typical time on the modeled clock, or, with a configured number
 *	of busy reads (and before any time has been given), that many status
 *	reads. A part configured as stuck stays busy for good once a program,
 *	erase or status write has started (a hung part: only a new device
 *	list, which builds the model again, clears it).
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "config.h"
#include "flash_parts.h"
#include "flash_sfdp.h"
#include "flash_storage.h"
#include "spimodel.h"

namespace d2xxemu {

namespace {

/* The flash commands. */
enum FlashCommand : uint8_t {
    FLASH_WRITE_STATUS = 0x01,
    FLASH_PAGE_PROGRAM = 0x02,
    FLASH_READ = 0x03,
    FLASH_WRITE_DISABLE = 0x04,
    FLASH_READ_STATUS = 0x05,
    FLASH_WRITE_ENABLE = 0x06,
    FLASH_FAST_READ = 0x0B,
    FLASH_FAST_READ_4 = 0x0C,
    FLASH_PAGE_PROGRAM_4 = 0x12,
    FLASH_READ_4 = 0x13,
    FLASH_SECTOR_ERASE = 0x20,
    FLASH_SECTOR_ERASE_4 = 0x21,
    FLASH_BLOCK32_ERASE = 0x52,
    FLASH_READ_SFDP = 0x5A,
    FLASH_CHIP_ERASE_60 = 0x60,
    FLASH_GLOBAL_UNLOCK = 0x98,
    FLASH_JEDEC_ID = 0x9F,
    FLASH_RELEASE_POWER_DOWN = 0xAB,
    FLASH_ENTER_4BYTE = 0xB7,
    FLASH_CHIP_ERASE = 0xC7,
    FLASH_BLOCK_ERASE = 0xD8,
    FLASH_BLOCK_ERASE_4 = 0xDC,
    FLASH_EXIT_4BYTE = 0xE9,
};

/* What a command does, and the optional command set it belongs to. */
enum class Action {
    Unknown,
    JedecId,
    Read,
    ReadStatus,
    WriteEnable,
    WriteDisable,
    WriteStatus,
    Program,
    Erase,
    ChipErase,
    DeviceId,
    Sfdp,
    Enter4,
    Exit4,
    GlobalUnlock
};
enum class Needs { Always, Opcodes4, Enter4, GlobalUnlock, Sfdp };

/* One entry of the command table. addressBytes 0: 3, or 4 in 4-byte mode. */
struct CommandInfo {
    uint8_t opcode;
    Action action;
    Needs needs;
    uint8_t addressBytes;
    uint8_t dummyBytes;
    uint32_t eraseSize;
};

const CommandInfo kCommands[] = {
    {FLASH_JEDEC_ID, Action::JedecId, Needs::Always, 0, 0, 0},
    {FLASH_READ, Action::Read, Needs::Always, 0, 0, 0},
    {FLASH_FAST_READ, Action::Read, Needs::Always, 0, 1, 0},
    {FLASH_READ_4, Action::Read, Needs::Opcodes4, 4, 0, 0},
    {FLASH_FAST_READ_4, Action::Read, Needs::Opcodes4, 4, 1, 0},
    {FLASH_READ_STATUS, Action::ReadStatus, Needs::Always, 0, 0, 0},
    {FLASH_WRITE_ENABLE, Action::WriteEnable, Needs::Always, 0, 0, 0},
    {FLASH_WRITE_DISABLE, Action::WriteDisable, Needs::Always, 0, 0, 0},
    {FLASH_WRITE_STATUS, Action::WriteStatus, Needs::Always, 0, 0, 0},
    {FLASH_PAGE_PROGRAM, Action::Program, Needs::Always, 0, 0, 0},
    {FLASH_PAGE_PROGRAM_4, Action::Program, Needs::Opcodes4, 4, 0, 0},
    {FLASH_SECTOR_ERASE, Action::Erase, Needs::Always, 0, 0, 4096},
    {FLASH_SECTOR_ERASE_4, Action::Erase, Needs::Opcodes4, 4, 0, 4096},
    {FLASH_BLOCK32_ERASE, Action::Erase, Needs::Always, 0, 0, 32768},
    {FLASH_BLOCK_ERASE, Action::Erase, Needs::Always, 0, 0, 65536},
    {FLASH_BLOCK_ERASE_4, Action::Erase, Needs::Opcodes4, 4, 0, 65536},
    {FLASH_CHIP_ERASE, Action::ChipErase, Needs::Always, 0, 0, 0},
    {FLASH_CHIP_ERASE_60, Action::ChipErase, Needs::Always, 0, 0, 0},
    {FLASH_RELEASE_POWER_DOWN, Action::DeviceId, Needs::Always, 3, 0, 0},
    {FLASH_READ_SFDP, Action::Sfdp, Needs::Sfdp, 3, 1, 0},
    {FLASH_ENTER_4BYTE, Action::Enter4, Needs::Enter4, 0, 0, 0},
    {FLASH_EXIT_4BYTE, Action::Exit4, Needs::Enter4, 0, 0, 0},
    {FLASH_GLOBAL_UNLOCK, Action::GlobalUnlock, Needs::GlobalUnlock, 0, 0, 0},
};

const CommandInfo kUnknown = {0, Action::Unknown, Needs::Always, 0, 0, 0};

constexpr uint8_t kStatusBusy = 0x01;
constexpr uint8_t kStatusWriteEnable = 0x02;
constexpr uint8_t kStatusProtect = 0x1C; /* BP0-BP2 */
constexpr uint8_t kStatusBottom = 0x20;  /* TB: protect from the bottom */
constexpr uint8_t kStatusKept = 0xFC;    /* bits a write-status sets */
constexpr size_t kPageSize = 256;
constexpr uint64_t kPsPerUs = 1000000;

class FlashModel : public SpiModel {
public:
    explicit FlashModel(const SpiConfig &config);
    bool init(const SpiConfig &config, std::string *error);

    void select() override;
    uint8_t nextOut() override;
    void receive(uint8_t byte) override;
    void deselect(bool byteAligned) override;
    bool forcesHigh() const override { return busyHigh_ && busy(); }
    bool mayForceHigh() const override { return busyHigh_; }
    void pinRead() override;
    void setTime(uint64_t picoseconds) override;
    bool modes0And3() const override { return true; }

    size_t memorySize() const override { return static_cast<size_t>(storage_.size()); }
    bool readMemory(size_t offset, uint8_t *out, size_t length) const override;
    bool writeMemory(size_t offset, const uint8_t *data, size_t length) override;
    bool claim(std::string *error) override { return storage_.lock(error); }
    void release() override { storage_.unlock(); }
    bool claimedElsewhere() const override { return storage_.lockedElsewhere(); }

private:
    const CommandInfo &lookup(uint8_t opcode) const;
    size_t addressLength() const;
    size_t dataStart() const { return 1 + addressLength() + info_->dummyBytes; }
    bool busy() const;
    void startBusy(uint64_t durationUs);
    void finishBusy();
    void tick();
    uint8_t status() const;
    bool isProtected(uint64_t address, uint64_t length) const;
    void program();
    void erase(uint64_t size, uint64_t durationUs);
    void runCommand();

    FlashStorage storage_;
    const FlashPart &part_;
    uint32_t jedec_;
    uint8_t deviceId_;
    uint32_t busyReads_;
    bool countOnly_; /* "busyreads" given: never by time */
    bool stuckBusy_; /* "stuckbusy": a started busy period never ends */
    bool busyHigh_;
    double timeScale_;
    bool opcodes4_, enter4_;
    std::vector<uint8_t> sfdp_; /* empty: the part has none */

    uint8_t statusBits_; /* bits 2-7 of the status register */
    bool writeEnabled_ = false;
    bool fourByteMode_ = false;
    uint32_t busyLeft_ = 0;  /* status reads, in count mode */
    bool timedBusy_ = false; /* busy until busyEndPs_ */
    bool stuck_ = false;     /* busy for good (stuckBusy_) */
    uint64_t busyEndPs_ = 0;
    uint64_t nowPs_ = 0;
    bool timeSeen_ = false;

    size_t pos_ = 0; /* bytes received in this selection */
    const CommandInfo *info_ = &kUnknown;
    uint8_t command_ = 0;
    uint64_t address_ = 0;
    uint8_t firstData_ = 0;
    bool ignored_ = false; /* command came while busy */
    uint8_t page_[kPageSize];
    bool pageSet_[kPageSize];
};

const FlashPart &partOf(const SpiConfig &config)
{
    const FlashPart *part = config.part.empty() ? nullptr : findFlashPart(config.part);
    return part != nullptr ? *part : defaultFlashPart();
}

FlashModel::FlashModel(const SpiConfig &config)
    : part_(partOf(config)), jedec_(config.jedec),
      deviceId_(static_cast<uint8_t>(config.deviceId >= 0 ? config.deviceId : (config.jedec & 0xFF) - 1)),
      busyReads_(config.busyReads), countOnly_(config.busyReadsGiven), stuckBusy_(config.stuckBusy),
      busyHigh_(config.busyHigh), timeScale_(config.timeScale),
      statusBits_(static_cast<uint8_t>(config.status >= 0 ? config.status & kStatusKept : 0))
{
    /* A size over 16 MiB on a part without any 4-byte addressing gets both
     * kinds, so that all of it can be reached. */
    bool reachable = config.size <= (16u << 20) || part_.opcodes4 || part_.enter4;
    opcodes4_ = part_.opcodes4 || !reachable;
    enter4_ = part_.enter4 || !reachable;
    std::memset(page_, 0xFF, sizeof page_);
    std::memset(pageSet_, 0, sizeof pageSet_);
}

bool FlashModel::init(const SpiConfig &config, std::string *error)
{
    if (config.sfdp == SfdpSource::Given) {
        sfdp_ = config.sfdpBytes;
    } else if (config.sfdp == SfdpSource::Part && part_.sfdp) {
        sfdp_ = buildSfdp({config.size, kPageSize, opcodes4_, enter4_, part_.times});
    }
    return storage_.open(config.size, config.image, error);
}

const CommandInfo &FlashModel::lookup(uint8_t opcode) const
{
    for (const CommandInfo &info : kCommands) {
        if (info.opcode != opcode) {
            continue;
        }
        bool present = info.needs == Needs::Always || (info.needs == Needs::Opcodes4 && opcodes4_) ||
                       (info.needs == Needs::Enter4 && enter4_) ||
                       (info.needs == Needs::GlobalUnlock && part_.globalUnlock) ||
                       (info.needs == Needs::Sfdp && !sfdp_.empty());
        return present ? info : kUnknown;
    }
    return kUnknown;
}

size_t FlashModel::addressLength() const
{
    if (info_->addressBytes != 0) {
        return info_->addressBytes;
    }
    switch (info_->action) {
    case Action::Read:
    case Action::Program:
    case Action::Erase: return fourByteMode_ ? 4 : 3;
    default: return 0;
    }
}

void FlashModel::setTime(uint64_t picoseconds)
{
    nowPs_ = picoseconds;
    timeSeen_ = true;
    if (timedBusy_ && nowPs_ >= busyEndPs_) {
        finishBusy();
    }
}

bool FlashModel::busy() const
{
    return stuck_ || (timedBusy_ ? nowPs_ < busyEndPs_ : busyLeft_ > 0);
}

/*
 * startBusy / finishBusy / tick --
 *	Begin a program, erase or status write of the given typical duration:
 *	on the modeled clock once time has been given (and no count of busy
 *	reads is configured), otherwise for busyReads_ status reads; on a
 *	stuck part for good, the write-enable latch kept set as a part that
 *	hangs mid-operation keeps it. End it, clearing the write-enable latch.
 *	Count one status read.
 */
void FlashModel::startBusy(uint64_t durationUs)
{
    if (stuckBusy_) {
        stuck_ = true;
        return;
    }
    if (timeSeen_ && !countOnly_) {
        auto span = static_cast<uint64_t>(std::llround(static_cast<double>(durationUs * kPsPerUs) * timeScale_));
        busyEndPs_ = nowPs_ + span;
        timedBusy_ = span > 0;
        if (!timedBusy_) {
            writeEnabled_ = false;
        }
        return;
    }
    busyLeft_ = busyReads_;
    if (busyLeft_ == 0) {
        writeEnabled_ = false;
    }
}

void FlashModel::finishBusy()
{
    timedBusy_ = false;
    writeEnabled_ = false;
}

void FlashModel::tick()
{
    if (busyLeft_ > 0 && --busyLeft_ == 0) {
        writeEnabled_ = false;
    }
}

void FlashModel::select()
{
    pos_ = 0;
    info_ = &kUnknown;
    command_ = 0;
    address_ = 0;
    ignored_ = false;
    std::memset(pageSet_, 0, sizeof pageSet_);
}

uint8_t FlashModel::status() const
{
    return static_cast<uint8_t>(statusBits_ | (busy() ? kStatusBusy : 0) |
                                (writeEnabled_ ? kStatusWriteEnable : 0));
}

uint8_t FlashModel::nextOut()
{
    if (pos_ == 0 || ignored_) {
        return 0;
    }
    switch (info_->action) {
    case Action::JedecId: return pos_ <= 3 ? static_cast<uint8_t>(jedec_ >> (8 * (3 - pos_))) : 0;
    case Action::Read:
        return pos_ >= dataStart() ? storage_.at((address_ + (pos_ - dataStart())) % storage_.size()) : 0;
    case Action::ReadStatus: return status();
    case Action::DeviceId: return pos_ >= 4 ? deviceId_ : 0;
    case Action::Sfdp: {
        uint64_t at = address_ + (pos_ - std::min(pos_, dataStart()));
        return pos_ >= dataStart() && at < sfdp_.size() ? sfdp_[at] : 0xFF;
    }
    default: return 0;
    }
}

void FlashModel::receive(uint8_t byte)
{
    if (pos_ == 0) {
        command_ = byte;
        info_ = &lookup(byte);
        ignored_ = busy() && byte != FLASH_READ_STATUS;
    } else if (pos_ <= addressLength()) {
        address_ = (address_ << 8 | byte) & 0xFFFFFFFFu;
    } else if (pos_ >= dataStart() && !ignored_) {
        if (pos_ == dataStart()) {
            firstData_ = byte;
        }
        if (info_->action == Action::Program) {
            size_t offset = (address_ + (pos_ - dataStart())) % kPageSize;
            page_[offset] = byte;
            pageSet_[offset] = true;
        }
    }
    if (info_->action == Action::ReadStatus && pos_ >= 1) {
        tick();
    }
    if (pos_ < SIZE_MAX) {
        pos_++;
    }
}

void FlashModel::pinRead()
{
    if (busyHigh_) {
        tick();
    }
}

/*
 * isProtected --
 *	Takes a range; true when the block-protect bits cover any of it. BP
 *	n = 1..6 protects the top (TB = 0) or bottom (TB = 1) 1/2^(7-n) of the
 *	array (1/64 up to 1/2, at least one 4 KiB sector), 7 protects all.
 */
bool FlashModel::isProtected(uint64_t address, uint64_t length) const
{
    unsigned bp = (statusBits_ & kStatusProtect) >> 2;
    if (bp == 0) {
        return false;
    }
    uint64_t size = storage_.size();
    uint64_t span = bp == 7 ? size : std::max<uint64_t>(size >> (7 - bp), std::min<uint64_t>(size, 4096));
    uint64_t first = (statusBits_ & kStatusBottom) ? 0 : size - span;
    return address < first + span && address + length > first;
}

void FlashModel::program()
{
    uint64_t base = (address_ % storage_.size()) & ~static_cast<uint64_t>(kPageSize - 1);
    if (isProtected(base, kPageSize)) {
        return;
    }
    for (size_t offset = 0; offset < kPageSize; offset++) {
        if (pageSet_[offset] && base + offset < storage_.size()) {
            storage_.program(base + offset, &page_[offset], 1);
        }
    }
    startBusy(part_.times.pageProgramUs);
}

void FlashModel::erase(uint64_t size, uint64_t durationUs)
{
    uint64_t base = (address_ % storage_.size()) & ~(size - 1);
    uint64_t length = std::min(size, storage_.size() - base);
    if (isProtected(base, length)) {
        return;
    }
    storage_.erase(base, length);
    startBusy(durationUs);
}

/*
 * runCommand --
 *	The select was released after whole bytes: carry out what the
 *	command asks for, if it came complete and the latch allows it.
 */
void FlashModel::runCommand()
{
    bool enabled = writeEnabled_;
    bool bare = pos_ == 1;
    bool addressed = pos_ == 1 + addressLength();
    switch (info_->action) {
    case Action::WriteEnable:
        if (bare) writeEnabled_ = true;
        break;
    case Action::WriteDisable:
        if (bare) writeEnabled_ = false;
        break;
    case Action::Enter4:
        if (bare) fourByteMode_ = true;
        break;
    case Action::Exit4:
        if (bare) fourByteMode_ = false;
        break;
    case Action::WriteStatus:
        if (enabled && pos_ >= 2) {
            statusBits_ = static_cast<uint8_t>(firstData_ & kStatusKept);
            startBusy(part_.times.writeStatusUs);
        }
        break;
    case Action::GlobalUnlock:
        if (enabled && bare) {
            statusBits_ = static_cast<uint8_t>(statusBits_ & ~(kStatusProtect | kStatusBottom));
            writeEnabled_ = false;
        }
        break;
    case Action::Program:
        if (enabled && pos_ > dataStart()) {
            program();
        }
        break;
    case Action::Erase:
        if (enabled && addressed) {
            uint32_t us = info_->eraseSize == 4096    ? part_.times.erase4kUs
                          : info_->eraseSize == 32768 ? part_.times.erase32kUs
                                                      : part_.times.erase64kUs;
            erase(info_->eraseSize, us);
        }
        break;
    case Action::ChipErase:
        if (enabled && bare && (statusBits_ & kStatusProtect) == 0) {
            storage_.erase(0, storage_.size());
            startBusy(static_cast<uint64_t>(part_.times.chipEraseMs) * 1000);
        }
        break;
    default: break;
    }
}

void FlashModel::deselect(bool byteAligned)
{
    if (ignored_ || pos_ == 0 || !byteAligned) {
        return;
    }
    runCommand();
}

bool FlashModel::readMemory(size_t offset, uint8_t *out, size_t length) const
{
    if (offset > storage_.size() || length > storage_.size() - offset) {
        return false;
    }
    storage_.read(offset, out, length);
    return true;
}

bool FlashModel::writeMemory(size_t offset, const uint8_t *data, size_t length)
{
    if (offset > storage_.size() || length > storage_.size() - offset) {
        return false;
    }
    storage_.write(offset, data, length);
    return true;
}

} // namespace

std::unique_ptr<SpiModel> makeFlash(const SpiConfig &config, std::string *error)
{
    auto flash = std::make_unique<FlashModel>(config);
    if (!flash->init(config, error)) {
        return nullptr;
    }
    return flash;
}

} // namespace d2xxemu
