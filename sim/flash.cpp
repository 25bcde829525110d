/*
 * flash.cpp --
 *
 *	A 25-series serial NOR flash with 3-byte addresses. Commands:
 *	0x9F read JEDEC id, 0x03 read, 0x0B fast read (one dummy byte), 0x05
 *	read status (bit 0 write in progress, bit 1 write-enable latch), 0x06 /
 *	0x04 write enable / disable, 0x02 page program (256-byte pages that
 *	wrap, bits only cleared), 0x20 / 0xD8 4 KiB / 64 KiB sector erase,
 *	0xC7 / 0x60 chip erase, 0xAB release power-down / read device id.
 *	Writes, programs and erases act when the select is released after
 *	whole bytes, as on real parts; while a program or erase is in progress
 *	(a configured number of status reads) only 0x05 is obeyed. The array
 *	may live in an image file, mapped shared so that every change reaches
 *	the file at once.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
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
    FLASH_SECTOR_ERASE = 0x20,
    FLASH_CHIP_ERASE_60 = 0x60,
    FLASH_JEDEC_ID = 0x9F,
    FLASH_RELEASE_POWER_DOWN = 0xAB,
    FLASH_CHIP_ERASE = 0xC7,
    FLASH_BLOCK_ERASE = 0xD8,
};

constexpr uint8_t kStatusBusy = 0x01;
constexpr uint8_t kStatusWriteEnable = 0x02;
constexpr size_t kPageSize = 256;
constexpr size_t kSectorSize = 4096;
constexpr size_t kBlockSize = 65536;
constexpr size_t kMaxSize = 16u << 20;

class FlashModel : public SpiModel {
public:
    explicit FlashModel(const SpiConfig &config);
    ~FlashModel() override;
    bool init(const SpiConfig &config, std::string *error);

    void select() override;
    uint8_t nextOut() override;
    void receive(uint8_t byte) override;
    void deselect(bool byteAligned) override;
    bool forcesHigh() const override { return busyHigh_ && busy(); }
    void pinRead() override;

    size_t memorySize() const override { return size_; }
    bool readMemory(size_t offset, uint8_t *out, size_t length) const override;
    bool writeMemory(size_t offset, const uint8_t *data, size_t length) override;

private:
    bool mapImage(const SpiConfig &config, std::string *error);
    bool busy() const { return busyLeft_ > 0; }
    void startBusy();
    void tick();
    uint8_t status() const;
    void program();
    void erase(size_t block);

    uint8_t *mem_ = nullptr;
    size_t size_ = 0;
    std::vector<uint8_t> owned_;
    void *map_ = nullptr;

    uint32_t jedec_;
    uint8_t deviceId_;
    uint32_t busyReads_;
    bool busyHigh_;

    bool writeEnabled_ = false;
    uint32_t busyLeft_ = 0;

    size_t pos_ = 0;         /* bytes received in this selection */
    uint8_t command_ = 0;
    uint32_t address_ = 0;
    bool ignored_ = false;   /* command came while busy */
    uint8_t page_[kPageSize];
    bool pageSet_[kPageSize];
};

FlashModel::FlashModel(const SpiConfig &config)
    : jedec_(config.jedec),
      deviceId_(static_cast<uint8_t>(config.deviceId >= 0 ? config.deviceId : (config.jedec & 0xFF) - 1)),
      busyReads_(config.busyReads), busyHigh_(config.busyHigh)
{
    std::memset(page_, 0xFF, sizeof page_);
    std::memset(pageSet_, 0, sizeof pageSet_);
}

FlashModel::~FlashModel()
{
    if (map_ != nullptr) {
        munmap(map_, size_);
    }
}

/*
 * mapImage --
 *	Takes the configuration; maps its image file as the array, creating or
 *	extending it with erased bytes; false with *error when it cannot.
 */
bool FlashModel::mapImage(const SpiConfig &config, std::string *error)
{
    const std::string &path = config.image;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) {
        *error = "image \"" + path + "\" cannot be opened: " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "image \"" + path + "\" is not a regular file";
        ::close(fd);
        return false;
    }
    size_t fileSize = static_cast<size_t>(st.st_size);
    size_ = config.size;
    if (!config.sizeGiven && fileSize > 0) {
        size_ = fileSize;
    }
    if (size_ > kMaxSize || fileSize > size_) {
        *error = "image \"" + path + "\" holds " + std::to_string(fileSize) + " bytes, more than the flash size " +
                 std::to_string(std::min(size_, kMaxSize));
        ::close(fd);
        return false;
    }
    if (fileSize < size_ && ftruncate(fd, static_cast<off_t>(size_)) != 0) {
        *error = "image \"" + path + "\" cannot be extended: " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    void *map = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        *error = "image \"" + path + "\" cannot be mapped: " + std::strerror(errno);
        return false;
    }
    map_ = map;
    mem_ = static_cast<uint8_t *>(map);
    if (fileSize < size_) {
        std::memset(mem_ + fileSize, 0xFF, size_ - fileSize);
    }
    return true;
}

bool FlashModel::init(const SpiConfig &config, std::string *error)
{
    if (!config.image.empty()) {
        return mapImage(config, error);
    }
    size_ = config.size;
    owned_.assign(size_, 0xFF);
    mem_ = owned_.data();
    return true;
}

void FlashModel::select()
{
    pos_ = 0;
    command_ = 0;
    address_ = 0;
    ignored_ = false;
    std::memset(pageSet_, 0, sizeof pageSet_);
}

uint8_t FlashModel::status() const
{
    return static_cast<uint8_t>((busy() ? kStatusBusy : 0) | (writeEnabled_ ? kStatusWriteEnable : 0));
}

uint8_t FlashModel::nextOut()
{
    if (pos_ == 0 || ignored_) {
        return 0;
    }
    switch (command_) {
    case FLASH_JEDEC_ID:
        return pos_ <= 3 ? static_cast<uint8_t>(jedec_ >> (8 * (3 - pos_))) : 0;
    case FLASH_READ:
        return pos_ >= 4 ? mem_[(address_ + (pos_ - 4)) % size_] : 0;
    case FLASH_FAST_READ:
        return pos_ >= 5 ? mem_[(address_ + (pos_ - 5)) % size_] : 0;
    case FLASH_READ_STATUS:
        return status();
    case FLASH_RELEASE_POWER_DOWN:
        return pos_ >= 4 ? deviceId_ : 0;
    default:
        return 0;
    }
}

void FlashModel::receive(uint8_t byte)
{
    if (pos_ == 0) {
        command_ = byte;
        ignored_ = busy() && byte != FLASH_READ_STATUS;
    } else if (pos_ <= 3) {
        address_ = (address_ << 8 | byte) & 0xFFFFFF;
    } else if (command_ == FLASH_PAGE_PROGRAM && !ignored_) {
        size_t offset = (address_ + (pos_ - 4)) % kPageSize;
        page_[offset] = byte;
        pageSet_[offset] = true;
    }
    if (command_ == FLASH_READ_STATUS && pos_ >= 1) {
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
 * startBusy / tick --
 *	Begin a program or erase that lasts busyReads_ status reads; count one
 *	such read, clearing the write-enable latch when the operation is done.
 */
void FlashModel::startBusy()
{
    busyLeft_ = busyReads_;
    if (busyLeft_ == 0) {
        writeEnabled_ = false;
    }
}

void FlashModel::tick()
{
    if (busyLeft_ > 0 && --busyLeft_ == 0) {
        writeEnabled_ = false;
    }
}

void FlashModel::program()
{
    size_t base = address_ & ~(kPageSize - 1);
    for (size_t offset = 0; offset < kPageSize; offset++) {
        if (pageSet_[offset]) {
            mem_[(base + offset) % size_] &= page_[offset];
        }
    }
}

void FlashModel::erase(size_t block)
{
    size_t base = (address_ % size_) & ~(block - 1);
    std::memset(mem_ + base, 0xFF, std::min(block, size_ - base));
}

void FlashModel::deselect(bool byteAligned)
{
    if (ignored_ || pos_ == 0 || !byteAligned) {
        return;
    }
    bool enabled = writeEnabled_;
    switch (command_) {
    case FLASH_WRITE_ENABLE:
        if (pos_ == 1) writeEnabled_ = true;
        break;
    case FLASH_WRITE_DISABLE:
        if (pos_ == 1) writeEnabled_ = false;
        break;
    case FLASH_PAGE_PROGRAM:
        if (enabled && pos_ >= 5) {
            program();
            startBusy();
        }
        break;
    case FLASH_SECTOR_ERASE:
    case FLASH_BLOCK_ERASE:
        if (enabled && pos_ == 4) {
            erase(command_ == FLASH_SECTOR_ERASE ? kSectorSize : kBlockSize);
            startBusy();
        }
        break;
    case FLASH_CHIP_ERASE:
    case FLASH_CHIP_ERASE_60:
        if (enabled && pos_ == 1) {
            std::memset(mem_, 0xFF, size_);
            startBusy();
        }
        break;
    default:
        break;
    }
}

bool FlashModel::readMemory(size_t offset, uint8_t *out, size_t length) const
{
    if (offset > size_ || length > size_ - offset) {
        return false;
    }
    if (length > 0) {
        std::memcpy(out, mem_ + offset, length);
    }
    return true;
}

bool FlashModel::writeMemory(size_t offset, const uint8_t *data, size_t length)
{
    if (offset > size_ || length > size_ - offset) {
        return false;
    }
    if (length > 0) {
        std::memcpy(mem_ + offset, data, length);
    }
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
