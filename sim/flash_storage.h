/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * flash_storage.h --
 *
 *	The array of an emulated flash, kept sparse: memory holds only the
 *	4 KiB sectors that are not erased, so a large part costs what has been
 *	written to it, not its capacity.
 *
 *	With an image file the array also lives in that file, written through
 *	on every change. The file is a plain dump of the array from address 0
 *	with two exceptions, both reading as erased (0xFF): holes of a sparse
 *	file and everything past the file's end. Erased 64 KiB stretches are
 *	punched out as holes where the file system allows it (elsewhere they
 *	hold 0xFF), so the file's disk use, too, grows with what is written. A
 *	dump read from a real part (no holes, any length up to the capacity)
 *	is therefore an image as it stands.
 *
 *	An image is one chip: while its list entry is open the file carries an
 *	advisory write lock (an open file description lock on the whole
 *	file), so that a second opener, in this process or another, is
 *	refused as a real chip refuses a device opened elsewhere. Taking the
 *	lock reloads the array from the file, which the previous holder may
 *	have changed.
 */
#ifndef D2XXSIM_FLASH_STORAGE_H
#define D2XXSIM_FLASH_STORAGE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace d2xxemu {

class FlashStorage {
public:
    FlashStorage() = default;
    ~FlashStorage();
    FlashStorage(const FlashStorage &) = delete;
    FlashStorage &operator=(const FlashStorage &) = delete;

    /* Takes the capacity and an image path ("" for none); loads the file,
     * creating it when missing. False with *error when the file cannot be
     * used or holds more than the capacity. */
    bool open(uint64_t size, const std::string &image, std::string *error);

    uint64_t size() const { return size_; }
    /* The byte at address (below size()). */
    uint8_t at(uint64_t address) const;
    /* Copies length bytes from address (the range inside the array). */
    void read(uint64_t address, uint8_t *out, size_t length) const;
    /* Clears bits: each byte becomes itself AND data (range inside). */
    void program(uint64_t address, const uint8_t *data, size_t length);
    /* Replaces the bytes (range inside). */
    void write(uint64_t address, const uint8_t *data, size_t length);
    /* Sets the range to 0xFF (range inside). */
    void erase(uint64_t address, uint64_t length);
    /* Number of 4 KiB sectors held in memory. */
    size_t sectorsHeld() const;

    /* The image's lock. lock(): true once it is held (at once without an
     * image, or where the file system has no locks) and the array is
     * loaded afresh from the file; false when another holder has it, or
     * with *error when the file cannot be read any more. unlock() lets it
     * go; lockedElsewhere() tells, without taking it, whether another
     * holder has it. */
    bool lock(std::string *error);
    void unlock();
    bool lockedElsewhere() const;

private:
    static constexpr uint64_t kSector = 4096;
    static constexpr uint64_t kSectorsPerBlock = 16;
    static constexpr uint64_t kChunk = kSector * kSectorsPerBlock; /* file hole unit */
    struct Block {
        std::unique_ptr<uint8_t[]> sector[kSectorsPerBlock];
    };

    const uint8_t *sectorAt(uint64_t address) const;
    uint8_t *sectorFor(uint64_t address);
    void dropSector(uint64_t address);
    bool blockEmpty(uint64_t chunk) const;
    bool load(std::string *error);
    bool reload(std::string *error);
    void storeLoaded(uint64_t address, const uint8_t *data, size_t length);
    void copyOut(uint64_t address, uint8_t *out, size_t length) const;
    void fileWrite(uint64_t address, uint64_t length);
    void fileErase(uint64_t address, uint64_t length);
    void fileFill(uint64_t address, uint64_t length);
    bool isHole(uint64_t address, uint64_t length) const;

    uint64_t size_ = 0;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::string image_;
    int fd_ = -1;
    bool locked_ = false;
    uint64_t fileSize_ = 0;
    std::vector<bool> chunkInFile_; /* the file holds this chunk's bytes up to fileSize_ */
};

} // namespace d2xxemu

#endif
