/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * flash_storage.cpp --
 *
 *	The sparse array of an emulated flash and its image file. Memory: a
 *	table of 64 KiB blocks, each with up to sixteen 4 KiB sectors; a
 *	missing block or sector is erased. File: written through in 64 KiB
 *	chunks. A chunk the file does not hold in full yet (a hole, the end
 *	of the file, a chunk partly made of holes) is written whole the first
 *	time it changes, so that no stray zeros of a hole or of a gap ever
 *	become data; after that only the changed bytes are written.
 */
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include "flash_storage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace d2xxemu {

namespace {

/* True when every byte of the range is 0xFF. */
bool allErased(const uint8_t *data, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (data[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

} // namespace

FlashStorage::~FlashStorage()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool FlashStorage::open(uint64_t size, const std::string &image, std::string *error)
{
    size_ = size;
    blocks_.clear();
    blocks_.resize(static_cast<size_t>((size + kChunk - 1) / kChunk));
    if (image.empty()) {
        return true;
    }
    fd_ = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        *error = "image \"" + image + "\" cannot be opened: " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "image \"" + image + "\" is not a regular file";
        return false;
    }
    image_ = image;
    return reload(error);
}

/*
 * reload --
 *	Replaces the array with the image file's contents as they are now;
 *	on failure (the reason in *error) the array stays as it was.
 */
bool FlashStorage::reload(std::string *error)
{
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        *error = "image \"" + image_ + "\" cannot be read: " + std::strerror(errno);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > size_) {
        *error = "image \"" + image_ + "\" holds " + std::to_string(st.st_size) +
                 " bytes, more than the flash size " + std::to_string(size_);
        return false;
    }
    std::vector<std::unique_ptr<Block>> kept = std::move(blocks_);
    std::vector<bool> keptInFile = std::move(chunkInFile_);
    uint64_t keptSize = fileSize_;
    blocks_.clear();
    blocks_.resize(static_cast<size_t>((size_ + kChunk - 1) / kChunk));
    chunkInFile_.assign(blocks_.size(), false);
    fileSize_ = static_cast<uint64_t>(st.st_size);
    if (!load(error)) {
        *error = "image \"" + image_ + "\" cannot be read: " + *error;
        blocks_ = std::move(kept);
        chunkInFile_ = std::move(keptInFile);
        fileSize_ = keptSize;
        return false;
    }
    return true;
}

namespace {

/* Takes the image's descriptor, the fcntl command (F_OFD_SETLK or
 * F_OFD_GETLK) and a lock type; applies it to the whole file. */
int wholeFileLock(int fd, int command, short type, struct flock *lock)
{
    std::memset(lock, 0, sizeof *lock);
    lock->l_type = type;
    lock->l_whence = SEEK_SET;
    lock->l_start = 0;
    lock->l_len = 0; /* to the end, however far the file grows */
    return fcntl(fd, command, lock);
}

} // namespace

bool FlashStorage::lock(std::string *error)
{
    if (fd_ < 0 || locked_) {
        return true;
    }
    struct flock lock;
    if (wholeFileLock(fd_, F_OFD_SETLK, F_WRLCK, &lock) != 0) {
        if (errno == EAGAIN || errno == EACCES) {
            return false;
        }
        /* A file system without locks: the image is used unguarded. */
    } else {
        locked_ = true;
    }
    if (!reload(error)) {
        unlock();
        return false;
    }
    return true;
}

void FlashStorage::unlock()
{
    if (fd_ >= 0 && locked_) {
        struct flock lock;
        wholeFileLock(fd_, F_OFD_SETLK, F_UNLCK, &lock);
    }
    locked_ = false;
}

bool FlashStorage::lockedElsewhere() const
{
    if (fd_ < 0 || locked_) {
        return false;
    }
    struct flock lock;
    return wholeFileLock(fd_, F_OFD_GETLK, F_WRLCK, &lock) == 0 && lock.l_type != F_UNLCK;
}

/*
 * load --
 *	Reads the data extents of the image file into memory (holes and the
 *	part past the end stay erased) and notes the chunks it holds in full.
 */
bool FlashStorage::load(std::string *error)
{
    std::vector<uint8_t> buffer(kChunk);
    uint64_t offset = 0;
    while (offset < fileSize_) {
        off_t data = lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
        uint64_t start, end;
        if (data < 0) {
            if (errno == ENXIO) {
                break;
            }
            start = offset, end = fileSize_; /* no hole support: all of it is data */
        } else {
            off_t hole = lseek(fd_, data, SEEK_HOLE);
            start = static_cast<uint64_t>(data);
            end = hole < 0 ? fileSize_ : std::min(fileSize_, static_cast<uint64_t>(hole));
        }
        for (uint64_t at = start; at < end;) {
            size_t piece = static_cast<size_t>(std::min<uint64_t>(end - at, kChunk - at % kChunk));
            ssize_t got = pread(fd_, buffer.data(), piece, static_cast<off_t>(at));
            if (got != static_cast<ssize_t>(piece)) {
                *error = got < 0 ? std::strerror(errno) : "short read";
                return false;
            }
            storeLoaded(at, buffer.data(), piece);
            at += piece;
        }
        for (uint64_t chunk = start / kChunk; chunk * kChunk < end; chunk++) {
            uint64_t chunkEnd = std::min((chunk + 1) * kChunk, fileSize_);
            chunkInFile_[chunk] = start <= chunk * kChunk && end >= chunkEnd;
        }
        offset = std::max(end, offset + 1);
    }
    return true;
}

void FlashStorage::storeLoaded(uint64_t address, const uint8_t *data, size_t length)
{
    while (length > 0) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(length, kSector - address % kSector));
        if (!allErased(data, piece)) {
            std::memcpy(sectorFor(address) + address % kSector, data, piece);
        }
        address += piece, data += piece, length -= piece;
    }
}

const uint8_t *FlashStorage::sectorAt(uint64_t address) const
{
    const Block *block = blocks_[static_cast<size_t>(address / kChunk)].get();
    return block != nullptr ? block->sector[(address / kSector) % kSectorsPerBlock].get() : nullptr;
}

uint8_t *FlashStorage::sectorFor(uint64_t address)
{
    std::unique_ptr<Block> &block = blocks_[static_cast<size_t>(address / kChunk)];
    if (!block) {
        block.reset(new Block());
    }
    std::unique_ptr<uint8_t[]> &sector = block->sector[(address / kSector) % kSectorsPerBlock];
    if (!sector) {
        sector.reset(new uint8_t[kSector]);
        std::memset(sector.get(), 0xFF, kSector);
    }
    return sector.get();
}

void FlashStorage::dropSector(uint64_t address)
{
    std::unique_ptr<Block> &block = blocks_[static_cast<size_t>(address / kChunk)];
    if (block) {
        block->sector[(address / kSector) % kSectorsPerBlock].reset();
        if (blockEmpty(address / kChunk)) {
            block.reset();
        }
    }
}

bool FlashStorage::blockEmpty(uint64_t chunk) const
{
    const Block *block = blocks_[static_cast<size_t>(chunk)].get();
    if (block == nullptr) {
        return true;
    }
    return std::none_of(std::begin(block->sector), std::end(block->sector),
                        [](const std::unique_ptr<uint8_t[]> &s) { return static_cast<bool>(s); });
}

uint8_t FlashStorage::at(uint64_t address) const
{
    const uint8_t *sector = sectorAt(address);
    return sector != nullptr ? sector[address % kSector] : 0xFF;
}

void FlashStorage::copyOut(uint64_t address, uint8_t *out, size_t length) const
{
    while (length > 0) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(length, kSector - address % kSector));
        const uint8_t *sector = sectorAt(address);
        if (sector != nullptr) {
            std::memcpy(out, sector + address % kSector, piece);
        } else {
            std::memset(out, 0xFF, piece);
        }
        address += piece, out += piece, length -= piece;
    }
}

void FlashStorage::read(uint64_t address, uint8_t *out, size_t length) const
{
    copyOut(address, out, length);
}

void FlashStorage::program(uint64_t address, const uint8_t *data, size_t length)
{
    uint64_t first = address;
    size_t total = length;
    while (length > 0) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(length, kSector - address % kSector));
        if (!allErased(data, piece)) {
            uint8_t *bytes = sectorFor(address) + address % kSector;
            for (size_t i = 0; i < piece; i++) {
                bytes[i] &= data[i];
            }
        }
        address += piece, data += piece, length -= piece;
    }
    fileWrite(first, total);
}

void FlashStorage::write(uint64_t address, const uint8_t *data, size_t length)
{
    uint64_t first = address;
    size_t total = length;
    while (length > 0) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(length, kSector - address % kSector));
        if (!allErased(data, piece) || sectorAt(address) != nullptr) {
            uint8_t *sector = sectorFor(address);
            std::memcpy(sector + address % kSector, data, piece);
            if (allErased(sector, kSector)) {
                dropSector(address);
            }
        }
        address += piece, data += piece, length -= piece;
    }
    fileWrite(first, total);
}

void FlashStorage::erase(uint64_t address, uint64_t length)
{
    uint64_t end = address + length;
    for (uint64_t at = address; at < end;) {
        uint64_t sectorStart = at - at % kSector;
        uint64_t pieceEnd = std::min(end, sectorStart + kSector);
        if (sectorAt(at) != nullptr) {
            if (at == sectorStart && (pieceEnd == sectorStart + kSector || pieceEnd == size_)) {
                dropSector(at);
            } else {
                std::memset(sectorFor(at) + at % kSector, 0xFF, static_cast<size_t>(pieceEnd - at));
            }
        }
        at = pieceEnd;
    }
    fileErase(address, length);
}

size_t FlashStorage::sectorsHeld() const
{
    size_t count = 0;
    for (const auto &block : blocks_) {
        if (block) {
            count +=
                static_cast<size_t>(std::count_if(std::begin(block->sector), std::end(block->sector),
                                                  [](const std::unique_ptr<uint8_t[]> &s) { return bool(s); }));
        }
    }
    return count;
}

/*
 * isHole --
 *	True when the file holds no data in the range.
 */
bool FlashStorage::isHole(uint64_t address, uint64_t length) const
{
    off_t data = lseek(fd_, static_cast<off_t>(address), SEEK_DATA);
    if (data < 0) {
        return errno == ENXIO;
    }
    return static_cast<uint64_t>(data) >= address + length;
}

/*
 * fileFill --
 *	Writes the array's bytes of the range into the file.
 */
void FlashStorage::fileFill(uint64_t address, uint64_t length)
{
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(length, kChunk)));
    while (length > 0) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
        copyOut(address, buffer.data(), piece);
        if (pwrite(fd_, buffer.data(), piece, static_cast<off_t>(address)) != static_cast<ssize_t>(piece)) {
            return;
        }
        address += piece, length -= piece;
    }
}

/*
 * fileWrite --
 *	Takes a range that changed; writes it to the image file, whole chunks
 *	where the file does not hold them in full yet.
 */
void FlashStorage::fileWrite(uint64_t address, uint64_t length)
{
    if (fd_ < 0 || length == 0) {
        return;
    }
    uint64_t end = address + length;
    for (uint64_t chunk = address / kChunk; chunk * kChunk < end; chunk++) {
        uint64_t chunkStart = chunk * kChunk, chunkEnd = std::min(chunkStart + kChunk, size_);
        if (chunkInFile_[chunk] && chunkEnd <= fileSize_) {
            uint64_t from = std::max(address, chunkStart), to = std::min(end, chunkEnd);
            fileFill(from, to - from);
            continue;
        }
        uint64_t gapStart = fileSize_;
        if (gapStart < chunkStart && gapStart % kChunk != 0) {
            /* The old last chunk ends inside a file-system block: fill it. */
            uint64_t partialEnd = std::min(chunkStart, gapStart - gapStart % kChunk + kChunk);
            fileFill(gapStart, partialEnd - gapStart);
            gapStart = partialEnd;
        }
        fileFill(chunkStart, chunkEnd - chunkStart);
        chunkInFile_[chunk] = true;
        fileSize_ = std::max(fileSize_, chunkEnd);
        if (gapStart < chunkStart && !isHole(gapStart, chunkStart - gapStart)) {
            fileFill(gapStart, chunkStart - gapStart); /* no holes here: erased bytes as 0xFF */
        }
    }
}

/*
 * fileErase --
 *	Takes an erased range; punches the chunks that are now wholly erased
 *	out of the file, or writes 0xFF where that cannot be done.
 */
void FlashStorage::fileErase(uint64_t address, uint64_t length)
{
    if (fd_ < 0 || length == 0) {
        return;
    }
    if (address == 0 && length >= size_) {
        if (ftruncate(fd_, 0) == 0) {
            fileSize_ = 0;
            chunkInFile_.assign(chunkInFile_.size(), false);
            return;
        }
    }
    uint64_t end = std::min(address + length, fileSize_);
    for (uint64_t chunk = address / kChunk; chunk * kChunk < end; chunk++) {
        uint64_t chunkStart = chunk * kChunk, chunkEnd = std::min(chunkStart + kChunk, fileSize_);
        if (blockEmpty(chunk) &&
            fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(chunkStart),
                      static_cast<off_t>(chunkEnd - chunkStart)) == 0 &&
            isHole(chunkStart, chunkEnd - chunkStart)) {
            chunkInFile_[chunk] = false;
            continue;
        }
        if (chunkInFile_[chunk]) {
            uint64_t from = std::max(address, chunkStart), to = std::min(end, chunkEnd);
            fileFill(from, to - from);
        } else {
            fileFill(chunkStart, chunkEnd - chunkStart); /* partly holes: the whole chunk */
            chunkInFile_[chunk] = true;
        }
    }
}

} // namespace d2xxemu
