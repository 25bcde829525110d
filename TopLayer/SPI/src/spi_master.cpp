/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * spi_master.cpp --
 *
 *	SPI master library over the MPSSE device layer: counting, describing,
 *	opening, initialising and closing channels; the process-wide list of
 *	channel configurations; chip-select control; read, write and
 *	read-write transfers in byte or bit units; the busy poll.
 *
 *	Every request becomes MPSSE command bytes written with
 *	FT_Channel_Write (protocol 0, SPI); clocked-in data come back through
 *	FT_Channel_Read. Data blocks are handed to the device layer in place,
 *	never copied.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "infra.h"
#include "infra_lock.h"
#include "mid.h"
#include "spi_batch_hooks.h"
#include "spi_commands.h"
#include "spi_master.h"

/* Head of the channel-configuration list, shared by the whole process.
 * Every walk and change of the list holds INFRA_LOCK_CHANNEL_LIST; a
 * node's configuration belongs to the one thread that uses its handle. */
ChannelNode *ListHead = NULL;

namespace {

/* Path that names this module in the null-argument report. */
const char kSourcePath[] = "TopLayer/SPI/src/spi_master.cpp";

/* The MPSSE commands, pins and opcodes come from the shared builders
 * (spi_commands.h). */

/*
 * reportNull --
 *	Takes the source line of a failed null test and the operation's name;
 *	prints the null-argument message on standard output.
 */
void reportNull(int line, const char *function)
{
    printf("%s:%d:%s(): NULL expression encountered\n", kSourcePath, line, function);
}

/*
 * fail --
 *	Takes a failing status; hands it to the diagnostics hook and returns it.
 */
FT_STATUS fail(FT_STATUS status)
{
    Infra_DbgPrintStatus(status);
    return status;
}

/*
 * passOn --
 *	Takes any status; hands a failing one to the diagnostics hook and
 *	returns it unchanged.
 */
FT_STATUS passOn(FT_STATUS status)
{
    return status == FT_OK ? status : fail(status);
}

} /* namespace */

/* Returns FT_INVALID_PARAMETER from the calling operation after the message
 * when `pointer` is null; line and name are those of the check. */
#define SPI_RETURN_IF_NULL(pointer)                                                                               \
    do {                                                                                                          \
        if ((pointer) == NULL) {                                                                                  \
            reportNull(__LINE__, __func__);                                                                       \
            return FT_INVALID_PARAMETER;                                                                          \
        }                                                                                                         \
    } while (0)

namespace {

/* The shared builders under the names this module uses. */
uint8_t csMask(uint32_t configOptions)
{
    return Spi_CsMask(configOptions);
}

uint8_t opcodeFor(SpiOperation op, uint32_t configOptions)
{
    return Spi_Opcode(op, configOptions);
}

uint16_t withClockIdle(uint16_t pinState, uint32_t configOptions)
{
    return Spi_WithClockIdle(pinState, configOptions);
}

/*
 * writeBytes --
 *	Takes a handle and `length` command bytes; writes them with one
 *	FT_Channel_Write and returns its status (FT_IO_ERROR when the driver
 *	took fewer bytes).
 */
FT_STATUS writeBytes(DeviceHandle handle, const uint8_t *bytes, uint32_t length)
{
    uint32_t count = 0;
    return FT_Channel_Write(CHANNEL_PROTOCOL_SPI, handle, length, bytes, &count);
}

/*
 * writeLowPins --
 *	Takes a handle, a value byte and a direction byte; writes 0x80, value,
 *	direction and returns the write's status.
 */
FT_STATUS writeLowPins(DeviceHandle handle, uint8_t value, uint8_t direction)
{
    uint8_t command[SPI_PIN_COMMAND_SIZE];
    return writeBytes(handle, command, (uint32_t)Spi_BuildPins(command, value, direction));
}

/*
 * writeCurrentPins --
 *	Takes a handle and its configuration; writes the 0x80 command for the
 *	configuration's currentPins and returns the write's status.
 */
FT_STATUS writeCurrentPins(DeviceHandle handle, const ChannelConfig *config)
{
    return writeLowPins(handle, (uint8_t)(config->currentPins >> 8), (uint8_t)(config->currentPins & 0xFF));
}

/*
 * rewriteInitialPins --
 *	Takes a configuration; rewrites the initial bytes of its pin word for
 *	SPI (SCK, MOSI and the chip-select pin outputs, MISO an input, the
 *	clock's initial value at the mode's idle level) and sets currentPins
 *	to the new initial state. Every other bit keeps the caller's value.
 */
void rewriteInitialPins(ChannelConfig *config)
{
    uint32_t pins = config->pins;
    pins |= SPI_PIN_SCK | SPI_PIN_MOSI | csMask(config->configOptions);
    pins &= ~(uint32_t)SPI_PIN_MISO;
    uint16_t initial = withClockIdle((uint16_t)(pins & 0xFFFF), config->configOptions);
    config->pins = (pins & 0xFFFF0000u) | initial;
    config->currentPins = initial;
}

/*
 * lookUp --
 *	Takes a handle; returns the configuration of its list entry (the last
 *	one when there are several), or null when it has none.
 */
ChannelConfig *lookUp(DeviceHandle handle)
{
    ChannelConfig *config = NULL;
    return SPI_GetChannelConfig(handle, &config) == FT_OK ? config : NULL;
}

/*
 * lastNode --
 *	Returns the tail node of the list, or null when the list is empty.
 *	The caller holds the list lock.
 */
ChannelNode *lastNode(void)
{
    ChannelNode *node = ListHead;
    while (node != NULL && node->next != NULL) {
        node = node->next;
    }
    return node;
}

/*
 * pieceLength --
 *	Takes the bytes still to move; returns how many one data command
 *	carries (at most 65536).
 */
uint32_t pieceLength(uint32_t remaining)
{
    return remaining > SPI_MAX_BYTES_PER_COMMAND ? SPI_MAX_BYTES_PER_COMMAND : remaining;
}

/*
 * chunkBits --
 *	Takes the size and the bits moved so far; returns the length of the
 *	next bit chunk (8, or the rest when fewer remain).
 */
uint8_t chunkBits(uint32_t size, uint32_t done)
{
    return (uint8_t)(size - done > 7 ? 8 : size - done);
}

/*
 * writeByteHeader --
 *	Takes a handle, an opcode and a byte count of 1-65536; writes the
 *	opcode and count - 1 as two bytes, low first, followed by 0x87 when
 *	`sendImmediate` is true. Returns the write's status.
 */
FT_STATUS writeByteHeader(DeviceHandle handle, uint8_t opcode, uint32_t count, bool sendImmediate)
{
    uint8_t header[SPI_SHIFT_HEADER_SIZE + 1];
    size_t length = Spi_BuildShiftHeader(header, opcode, count);
    if (sendImmediate) {
        header[length++] = SPI_CMD_SEND_IMMEDIATE;
    }
    return writeBytes(handle, header, (uint32_t)length);
}

/*
 * writeBitCommand --
 *	Takes a handle, an opcode, a bit count of 1-8 and the byte that
 *	follows the length (a data byte, or 0x87 for a read); writes the three
 *	bytes and returns the write's status.
 */
FT_STATUS writeBitCommand(DeviceHandle handle, uint8_t opcode, uint8_t bits, uint8_t last)
{
    uint8_t command[SPI_BIT_SHIFT_SIZE + 1];
    size_t length = Spi_BuildBitShift(command, opcode, bits);
    command[length++] = last;
    return writeBytes(handle, command, (uint32_t)length);
}

/*
 * readOneByte --
 *	Takes a handle; reads the one-byte answer of a command into `byte`.
 *	Returns the read's status, or FT_IO_ERROR when no byte arrived before
 *	the read time-out (the device layer has emptied the receive path
 *	then); on failure `byte` is untouched.
 */
FT_STATUS readOneByte(DeviceHandle handle, uint8_t *byte)
{
    uint8_t value = 0;
    uint32_t count = 0;
    FT_STATUS status = FT_Channel_Read(CHANNEL_PROTOCOL_SPI, handle, 1, &value, &count);
    if (status != FT_OK) {
        return status;
    }
    if (count != 1) {
        return FT_IO_ERROR;
    }
    *byte = value;
    return FT_OK;
}

/*
 * validBitCount --
 *	Takes a bit count; returns true for 1 to 8.
 */
bool validBitCount(uint8_t bits)
{
    return bits >= 1 && bits <= 8;
}

/*
 * assertIfAsked / releaseIfAsked --
 *	Take a handle and TransferOptions; assert (release) chip select when
 *	the options ask for it. Return FT_OK or the chip-select step's status.
 */
FT_STATUS assertIfAsked(DeviceHandle handle, uint32_t options)
{
    return (options & SPI_XFER_CS_ENABLE) ? SPI_ToggleCS(handle, true) : (FT_STATUS)FT_OK;
}

FT_STATUS releaseIfAsked(DeviceHandle handle, uint32_t options)
{
    return (options & SPI_XFER_CS_DISABLE) ? SPI_ToggleCS(handle, false) : (FT_STATUS)FT_OK;
}

/*
 * movePieces --
 *	Takes a handle, its configuration, the buffers of a byte transfer
 *	(`inBuffer` receives and `outBuffer` sends; a write passes no
 *	inBuffer and a read no outBuffer), its size and the transferred count;
 *	runs data commands of at most 65536 bytes in the configured mode, each
 *	its header (with 0x87 when it only reads), its data block when it
 *	sends, then the read of its answer when it receives, so that the
 *	device never holds more than one piece. The count grows by what the
 *	last step of a piece moved; a short piece ends the transfer there.
 *	Returns FT_OK or the failing write's or read's status.
 */
FT_STATUS movePieces(DeviceHandle handle, const ChannelConfig *config, uint8_t *inBuffer, const uint8_t *outBuffer,
                     uint32_t size, uint32_t *transferred)
{
    SpiOperation operation = inBuffer == NULL    ? OP_WRITE_BYTES
                             : outBuffer == NULL ? OP_READ_BYTES
                                                 : OP_READWRITE_BYTES;
    uint8_t opcode = opcodeFor(operation, config->configOptions);
    while (*transferred < size) {
        uint32_t offset = *transferred;
        uint32_t length = pieceLength(size - offset);
        FT_STATUS status = writeByteHeader(handle, opcode, length, outBuffer == NULL);
        if (status != FT_OK) {
            return status;
        }
        uint32_t count = 0;
        if (outBuffer != NULL) {
            status = FT_Channel_Write(CHANNEL_PROTOCOL_SPI, handle, length, outBuffer + offset, &count);
            if (status != FT_OK) {
                return status;
            }
        }
        if (inBuffer != NULL) {
            /* The write's count must not stand for the read's: a driver
             * that leaves it untouched has delivered nothing. */
            count = 0;
            status = FT_Channel_Read(CHANNEL_PROTOCOL_SPI, handle, length, inBuffer + offset, &count);
            if (status != FT_OK) {
                return status;
            }
        }
        *transferred += count;
        if (count != length) {
            break;
        }
    }
    return FT_OK;
}

/*
 * writeBitChunks --
 *	Takes a handle, a buffer, a size in bits and the transferred count;
 *	sends one SPI_Write8bits per chunk. Returns FT_OK or the failing
 *	chunk's status; the count holds the bits of the completed chunks.
 */
FT_STATUS writeBitChunks(DeviceHandle handle, const uint8_t *buffer, uint32_t size, uint32_t *transferred)
{
    while (*transferred < size) {
        uint8_t bits = chunkBits(size, *transferred);
        FT_STATUS status = SPI_Write8bits(handle, buffer[*transferred / 8], bits);
        if (status != FT_OK) {
            return status;
        }
        *transferred += bits;
    }
    return FT_OK;
}

/*
 * readBitChunks --
 *	Takes a handle, a buffer, a size in bits and the transferred count;
 *	reads one SPI_Read8bits per chunk into the chunk's byte. Returns FT_OK
 *	or the failing chunk's status.
 */
FT_STATUS readBitChunks(DeviceHandle handle, uint8_t *buffer, uint32_t size, uint32_t *transferred)
{
    while (*transferred < size) {
        uint8_t bits = chunkBits(size, *transferred);
        FT_STATUS status = SPI_Read8bits(handle, &buffer[*transferred / 8], bits);
        if (status != FT_OK) {
            return status;
        }
        *transferred += bits;
    }
    return FT_OK;
}

/*
 * exchangeBitChunks --
 *	Takes a handle, its configuration, read and write buffers, a size in
 *	bits and the transferred count; per chunk writes opcode, n - 1 and the
 *	write byte, then reads one byte into the read byte. Returns FT_OK or
 *	the failing write's or read's status (FT_IO_ERROR for a chunk whose
 *	byte never came).
 */
FT_STATUS exchangeBitChunks(DeviceHandle handle, const ChannelConfig *config, uint8_t *inBuffer,
                            const uint8_t *outBuffer, uint32_t size, uint32_t *transferred)
{
    uint8_t opcode = opcodeFor(OP_READWRITE_BITS, config->configOptions);
    while (*transferred < size) {
        uint32_t index = *transferred / 8;
        uint8_t bits = chunkBits(size, *transferred);
        FT_STATUS status = writeBitCommand(handle, opcode, bits, outBuffer[index]);
        if (status != FT_OK) {
            return status;
        }
        status = readOneByte(handle, &inBuffer[index]);
        if (status != FT_OK) {
            return status;
        }
        *transferred += bits;
    }
    return FT_OK;
}

} /* namespace */

/* ---------------------------------------------------------------------- */
/* Channel management                                                      */
/* ---------------------------------------------------------------------- */

/*
 * SPI_GetNumChannels --
 *	Takes a count pointer; stores the number of MPSSE channels there.
 *	Returns the device layer's status.
 */
FT_STATUS SPI_GetNumChannels(uint32_t *count)
{
    SPI_RETURN_IF_NULL(count);
    FT_STATUS status = FT_GetNumChannels(CHANNEL_PROTOCOL_SPI, count);
    return passOn(status);
}

/*
 * SPI_GetChannelInfo --
 *	Takes a zero-based channel index and a record; fills the record with
 *	the channel's device-list entry. Returns the device layer's status.
 */
FT_STATUS SPI_GetChannelInfo(uint32_t index, DeviceInfoNode *info)
{
    SPI_RETURN_IF_NULL(info);
    FT_STATUS status = FT_GetChannelInfo(CHANNEL_PROTOCOL_SPI, index + 1, info);
    return passOn(status);
}

/*
 * SPI_OpenChannel --
 *	Takes a zero-based channel index and a handle pointer; opens the
 *	channel, stores its handle and adds a list entry for it. Returns the
 *	open's status, FT_INSUFFICIENT_RESOURCES when no entry could be made
 *	(the channel stays open), else FT_OK.
 */
FT_STATUS SPI_OpenChannel(uint32_t index, DeviceHandle *handle)
{
    SPI_RETURN_IF_NULL(handle);
    FT_STATUS status = FT_OpenChannel(CHANNEL_PROTOCOL_SPI, index + 1, handle);
    if (status != FT_OK) {
        return fail(status);
    }
    if (SPI_AddChannelConfig(*handle) != FT_OK) {
        return fail(FT_INSUFFICIENT_RESOURCES);
    }
    /* A handle value may come back after a close: nothing learned about
     * the old channel's polls carries over to the new one. */
    Spi_BatchForgetChannel(*handle);
    return FT_OK;
}

/*
 * SPI_InitChannel --
 *	Takes a handle and the caller's configuration; rewrites the
 *	configuration's initial pins and currentPins for SPI, brings the
 *	channel up, writes the initial low-byte pins and stores the
 *	configuration in the handle's list entries. The caller's record keeps
 *	the rewritten pins even when a later step fails. Returns FT_OK or the
 *	first failing step's status.
 */
FT_STATUS SPI_InitChannel(DeviceHandle handle, ChannelConfig *config)
{
    SPI_RETURN_IF_NULL(config);
    SPI_RETURN_IF_NULL(handle);
    rewriteInitialPins(config);
    FT_STATUS status = FT_InitChannel(CHANNEL_PROTOCOL_SPI, handle, config->clockRate, config->latencyTimer,
                                      config->configOptions);
    if (status != FT_OK) {
        return fail(status);
    }
    status = writeCurrentPins(handle, config);
    if (status != FT_OK) {
        return fail(status);
    }
    status = SPI_SaveChannelConfig(handle, config);
    return passOn(status);
}

/*
 * SPI_CloseChannel --
 *	Takes a handle; drives the low-byte pins to the final state of the pin
 *	word, closes the channel and removes its (first) list entry. Returns
 *	FT_OK or the first failing step's status; on failure the entry stays.
 */
FT_STATUS SPI_CloseChannel(DeviceHandle handle)
{
    SPI_RETURN_IF_NULL(handle);
    ChannelConfig *config = lookUp(handle);
    if (config == NULL) {
        return fail(FT_OTHER_ERROR);
    }
    FT_STATUS status = writeLowPins(handle, (uint8_t)(config->pins >> 24), (uint8_t)(config->pins >> 16));
    if (status != FT_OK) {
        return fail(status);
    }
    status = FT_CloseChannel(CHANNEL_PROTOCOL_SPI, handle);
    if (status != FT_OK) {
        return fail(status);
    }
    SPI_DelChannelConfig(handle);
    return FT_OK;
}

/*
 * SPI_ChangeCS --
 *	Takes a handle and a new ConfigOptions word; stores the word, makes the
 *	new chip-select pin an output at its current value, puts the clock at
 *	the new mode's idle level, writes the pins and copies the entry's
 *	configuration to every entry of the handle. The pin word is not
 *	touched. Returns FT_OK or the first failing step's status.
 */
FT_STATUS SPI_ChangeCS(DeviceHandle handle, uint32_t configOptions)
{
    SPI_RETURN_IF_NULL(handle);
    ChannelConfig *config = lookUp(handle);
    if (config == NULL) {
        return fail(FT_OTHER_ERROR);
    }
    config->configOptions = configOptions;
    config->currentPins = withClockIdle((uint16_t)(config->currentPins | csMask(configOptions)), configOptions);
    FT_STATUS status = writeCurrentPins(handle, config);
    if (status != FT_OK) {
        return fail(status);
    }
    status = SPI_SaveChannelConfig(handle, config);
    return passOn(status);
}

/* ---------------------------------------------------------------------- */
/* The channel-configuration list                                          */
/* ---------------------------------------------------------------------- */

/*
 * SPI_AddChannelConfig --
 *	Takes a handle; appends a new entry for it at the tail of the list,
 *	its configuration zero-filled. Duplicates are allowed. Returns FT_OK,
 *	or FT_INSUFFICIENT_RESOURCES with the list unchanged.
 */
FT_STATUS SPI_AddChannelConfig(DeviceHandle handle)
{
    ChannelNode *node = (ChannelNode *)malloc(sizeof *node);
    if (node == NULL) {
        return fail(FT_INSUFFICIENT_RESOURCES);
    }
    memset(node, 0, sizeof *node);
    node->handle = handle;
    Infra_Lock(INFRA_LOCK_CHANNEL_LIST);
    ChannelNode *tail = lastNode();
    if (tail == NULL) {
        ListHead = node;
    } else {
        tail->next = node;
    }
    Infra_Unlock(INFRA_LOCK_CHANNEL_LIST);
    return FT_OK;
}

/*
 * SPI_DelChannelConfig --
 *	Takes a handle; unlinks and frees the first entry that holds it. Later
 *	entries of the same handle stay. Returns FT_OK in every case.
 */
FT_STATUS SPI_DelChannelConfig(DeviceHandle handle)
{
    ChannelNode *node = NULL;
    Infra_Lock(INFRA_LOCK_CHANNEL_LIST);
    ChannelNode **link = &ListHead;
    while (*link != NULL && (*link)->handle != handle) {
        link = &(*link)->next;
    }
    if (*link != NULL) {
        node = *link;
        *link = node->next;
    }
    Infra_Unlock(INFRA_LOCK_CHANNEL_LIST);
    free(node);
    return FT_OK;
}

/*
 * SPI_SaveChannelConfig --
 *	Takes a handle and a configuration; copies it into every entry of the
 *	handle. Returns FT_OK when at least one entry matched, else
 *	FT_OTHER_ERROR; a null configuration gives FT_INVALID_PARAMETER.
 */
FT_STATUS SPI_SaveChannelConfig(DeviceHandle handle, ChannelConfig *config)
{
    if (config == NULL) {
        return fail(FT_INVALID_PARAMETER);
    }
    bool matched = false;
    Infra_Lock(INFRA_LOCK_CHANNEL_LIST);
    for (ChannelNode *node = ListHead; node != NULL; node = node->next) {
        if (node->handle == handle) {
            if (&node->config != config) {
                node->config = *config;
            }
            matched = true;
        }
    }
    Infra_Unlock(INFRA_LOCK_CHANNEL_LIST);
    return passOn(matched ? (FT_STATUS)FT_OK : (FT_STATUS)FT_OTHER_ERROR);
}

/*
 * SPI_GetChannelConfig --
 *	Takes a handle and a pointer to a configuration pointer; stores there
 *	the address of the last matching entry's configuration (not a copy).
 *	Returns FT_OK, or FT_OTHER_ERROR with *config untouched when no entry
 *	matched; a null out pointer gives FT_INVALID_PARAMETER.
 */
FT_STATUS SPI_GetChannelConfig(DeviceHandle handle, ChannelConfig **config)
{
    if (config == NULL) {
        return fail(FT_INVALID_PARAMETER);
    }
    bool matched = false;
    Infra_Lock(INFRA_LOCK_CHANNEL_LIST);
    for (ChannelNode *node = ListHead; node != NULL; node = node->next) {
        if (node->handle == handle) {
            *config = &node->config;
            matched = true;
        }
    }
    Infra_Unlock(INFRA_LOCK_CHANNEL_LIST);
    return passOn(matched ? (FT_STATUS)FT_OK : (FT_STATUS)FT_OTHER_ERROR);
}

/*
 * SPI_DisplayList --
 *	Does nothing; returns FT_OTHER_ERROR.
 */
FT_STATUS SPI_DisplayList(void)
{
    return FT_OTHER_ERROR;
}

/* ---------------------------------------------------------------------- */
/* Transfers, chip select and busy poll                                    */
/* ---------------------------------------------------------------------- */

/*
 * SPI_ToggleCS --
 *	Takes a handle and a state (true asserts, false deasserts after a
 *	2000 us sleep); drives the chip-select pin to the level the state and
 *	the polarity give, as an output, stores the new pin state in the entry
 *	and writes it. Returns FT_OK or the look-up's or write's status.
 */
FT_STATUS SPI_ToggleCS(DeviceHandle handle, bool state)
{
    if (!state) {
        Infra_Sleep(SPI_CS_RELEASE_SLEEP_US);
    }
    ChannelConfig *config = lookUp(handle);
    if (config == NULL) {
        return fail(FT_OTHER_ERROR);
    }
    config->currentPins = Spi_CsPinState(config->currentPins, config->configOptions, state);
    FT_STATUS status = writeCurrentPins(handle, config);
    return passOn(status);
}

/*
 * SPI_Write --
 *	Takes a handle, a buffer, a size and a transferred-count pointer in the
 *	unit the options select, and TransferOptions; writes the data, with
 *	chip select asserted before and released after as the options ask.
 *	Byte transfers above 65536 bytes go out as several commands in the one
 *	chip-select frame; 0 bytes send no data command. Returns FT_OK or the
 *	first failing step's status.
 */
FT_STATUS SPI_Write(DeviceHandle handle, const uint8_t *buffer, uint32_t size, uint32_t *transferred,
                    uint32_t options)
{
    SPI_RETURN_IF_NULL(handle);
    SPI_RETURN_IF_NULL(buffer);
    SPI_RETURN_IF_NULL(transferred);
    const ChannelConfig *config = lookUp(handle);
    if (config == NULL) {
        return fail(FT_OTHER_ERROR);
    }
    FT_STATUS status = assertIfAsked(handle, options);
    if (status != FT_OK) {
        return fail(status);
    }
    *transferred = 0;
    if (options & SPI_XFER_SIZE_IN_BITS) {
        status = writeBitChunks(handle, buffer, size, transferred);
    } else {
        status = movePieces(handle, config, NULL, buffer, size, transferred);
    }
    if (status != FT_OK) {
        return fail(status);
    }
    status = releaseIfAsked(handle, options);
    return passOn(status);
}

/*
 * SPI_Read --
 *	Takes a handle, a buffer, a size and a transferred-count pointer in the
 *	unit the options select, and TransferOptions; reads the data into the
 *	buffer, with chip select handled as the options ask. Byte transfers
 *	above 65536 bytes are read as several commands in the one chip-select
 *	frame; 0 bytes send no data command. Returns FT_OK or the first
 *	failing step's status.
 */
FT_STATUS SPI_Read(DeviceHandle handle, uint8_t *buffer, uint32_t size, uint32_t *transferred, uint32_t options)
{
    SPI_RETURN_IF_NULL(handle);
    SPI_RETURN_IF_NULL(buffer);
    SPI_RETURN_IF_NULL(transferred);
    FT_STATUS status = assertIfAsked(handle, options);
    if (status != FT_OK) {
        return fail(status);
    }
    *transferred = 0;
    if (options & SPI_XFER_SIZE_IN_BITS) {
        status = readBitChunks(handle, buffer, size, transferred);
    } else {
        /* Reads look the entry up only here, once chip select is asserted. */
        const ChannelConfig *config = lookUp(handle);
        status = config == NULL ? (FT_STATUS)FT_OTHER_ERROR
                                : movePieces(handle, config, buffer, NULL, size, transferred);
    }
    if (status != FT_OK) {
        return fail(status);
    }
    status = releaseIfAsked(handle, options);
    return passOn(status);
}

/*
 * SPI_ReadWrite --
 *	Takes a handle, read and write buffers, a size and a transferred-count
 *	pointer in the unit the options select, and TransferOptions; runs a
 *	full-duplex transfer, with chip select handled as the options ask.
 *	Byte transfers above 65536 bytes run as several write-then-read pieces
 *	in the one chip-select frame; 0 bytes send no data command. Returns
 *	FT_OK or the first failing step's status.
 */
FT_STATUS SPI_ReadWrite(DeviceHandle handle, uint8_t *inBuffer, const uint8_t *outBuffer, uint32_t size,
                        uint32_t *transferred, uint32_t options)
{
    SPI_RETURN_IF_NULL(handle);
    SPI_RETURN_IF_NULL(inBuffer);
    SPI_RETURN_IF_NULL(outBuffer);
    SPI_RETURN_IF_NULL(transferred);
    ChannelConfig *config = lookUp(handle);
    if (config == NULL) {
        return fail(FT_OTHER_ERROR);
    }
    FT_STATUS status = assertIfAsked(handle, options);
    if (status != FT_OK) {
        return fail(status);
    }
    *transferred = 0;
    if (options & SPI_XFER_SIZE_IN_BITS) {
        status = exchangeBitChunks(handle, config, inBuffer, outBuffer, size, transferred);
    } else {
        status = movePieces(handle, config, inBuffer, outBuffer, size, transferred);
    }
    if (status != FT_OK) {
        return fail(status);
    }
    status = releaseIfAsked(handle, options);
    return passOn(status);
}

/*
 * SPI_IsBusy --
 *	Takes a handle and a busy-flag pointer; asserts chip select, samples
 *	the eight low-byte pins with 0x81 0x87 and releases chip select (both
 *	chip-select results ignored). The flag is true when any pin reads
 *	high, false when none does. Returns FT_OK, the sample's write or read
 *	status or FT_IO_ERROR when no byte arrived (flag untouched, chip
 *	select left asserted), or FT_INVALID_PARAMETER for a null flag
 *	pointer.
 */
FT_STATUS SPI_IsBusy(DeviceHandle handle, bool *busy)
{
    if (busy == NULL) {
        return fail(FT_INVALID_PARAMETER);
    }
    SPI_ToggleCS(handle, true);
    const uint8_t command[2] = {SPI_CMD_GET_LOW, SPI_CMD_SEND_IMMEDIATE};
    FT_STATUS status = writeBytes(handle, command, sizeof command);
    if (status != FT_OK) {
        return fail(status);
    }
    uint8_t sample = 0;
    status = readOneByte(handle, &sample);
    if (status != FT_OK) {
        return fail(status);
    }
    *busy = sample != 0;
    SPI_ToggleCS(handle, false);
    return FT_OK;
}

/*
 * SPI_Write8bits --
 *	Takes a handle, a data byte and a bit count of 1-8; clocks out the
 *	byte's top `bits` bits with the mode's bit-write opcode. Returns the
 *	write's status, FT_OTHER_ERROR without an entry, or
 *	FT_INVALID_PARAMETER for a bit count outside 1-8.
 */
FT_STATUS SPI_Write8bits(DeviceHandle handle, uint8_t data, uint8_t bits)
{
    if (!validBitCount(bits)) {
        return fail(FT_INVALID_PARAMETER);
    }
    ChannelConfig *config = lookUp(handle);
    if (config == NULL) {
        return fail(FT_OTHER_ERROR);
    }
    FT_STATUS status = writeBitCommand(handle, opcodeFor(OP_WRITE_BITS, config->configOptions), bits, data);
    return passOn(status);
}

/*
 * SPI_Read8bits --
 *	Takes a handle, a byte pointer and a bit count of 1-8; clocks in that
 *	many bits with the mode's bit-read opcode and 0x87 and stores the
 *	answer byte as it comes. Returns FT_OK, the write's or read's status
 *	or FT_IO_ERROR when no byte arrived (nothing stored), FT_OTHER_ERROR
 *	without an entry, or FT_INVALID_PARAMETER for a null pointer or a bad
 *	bit count.
 */
FT_STATUS SPI_Read8bits(DeviceHandle handle, uint8_t *data, uint8_t bits)
{
    if (data == NULL || !validBitCount(bits)) {
        return fail(FT_INVALID_PARAMETER);
    }
    ChannelConfig *config = lookUp(handle);
    if (config == NULL) {
        return fail(FT_OTHER_ERROR);
    }
    FT_STATUS status =
        writeBitCommand(handle, opcodeFor(OP_READ_BITS, config->configOptions), bits, SPI_CMD_SEND_IMMEDIATE);
    if (status != FT_OK) {
        return fail(status);
    }
    status = readOneByte(handle, data);
    return passOn(status);
}
