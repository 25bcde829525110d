/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * pkgconfig_probe.c --
 *
 *	A C program built against an installed velkorin as its users build
 *	one, `cc prog.c $(pkg-config --cflags --libs velkorin)`: the installed
 *	headers and library only. It lists the channels, reads the JEDEC id of
 *	the flash on DBUS3 of channel 0 in one chip-select frame through
 *	SPI_Write and SPI_Read, then again in one SPI_Batch, and names the
 *	files the library and the driver were loaded from:
 *
 *	    channels N
 *	    channel I type T serial S        (one line per channel)
 *	    jedec HEX
 *	    batch HEX
 *	    library PATH
 *	    driver PATH
 *
 *	Needs the driver (the installed emulator) and the library on the
 *	loader's path. Exit status 0 when every call succeeded, 1 otherwise,
 *	with the failing call on stderr.
 */
#include <spi_batch.h>
#include <spi_master.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define JEDEC_ID_OPCODE 0x9Fu
#define JEDEC_ID_SIZE 3u
/* Byte 1 of ChannelConfig.pins holds the initial levels: DBUS3, the chip
 * select, starts high (inactive), not selected before the first frame. */
#define INITIAL_CS_HIGH (0x08u << 8)

/*
 * Check --
 *	Takes a call's status and the call's name; ends the program with
 *	status 1 and a message when the call failed.
 */
static void Check(FT_STATUS status, const char *call)
{
    if (status != FT_OK) {
        fprintf(stderr, "pkgconfig_probe: %s failed with status %u\n", call, (unsigned)status);
        exit(1);
    }
}

/* Prints a label and `count` bytes in hex on one line. */
static void PrintHex(const char *label, const uint8_t *bytes, uint32_t count)
{
    printf("%s ", label);
    for (uint32_t i = 0; i < count; i++) {
        printf("%02x", bytes[i]);
    }
    printf("\n");
}

/*
 * PrintLoadedFrom --
 *	Takes a label and a file-name prefix; prints the label and the path of
 *	the first mapped file of the process whose name starts with the
 *	prefix, or "none".
 */
static void PrintLoadedFrom(const char *label, const char *namePrefix)
{
    char line[4096];
    const char *found = NULL;
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) {
        perror("pkgconfig_probe: /proc/self/maps");
        exit(1);
    }
    while (found == NULL && fgets(line, sizeof line, maps) != NULL) {
        char *path = strchr(line, '/');
        if (path == NULL) {
            continue;
        }
        path[strcspn(path, "\n")] = '\0';
        const char *name = strrchr(path, '/') + 1;
        if (strncmp(name, namePrefix, strlen(namePrefix)) == 0) {
            found = path;
        }
    }
    printf("%s %s\n", label, found != NULL ? found : "none");
    fclose(maps);
}

int main(void)
{
    uint32_t count = 0;
    Check(SPI_GetNumChannels(&count), "SPI_GetNumChannels");
    printf("channels %u\n", (unsigned)count);
    for (uint32_t i = 0; i < count; i++) {
        DeviceInfoNode info;
        Check(SPI_GetChannelInfo(i, &info), "SPI_GetChannelInfo");
        printf("channel %u type %u serial %s\n", (unsigned)i, (unsigned)info.deviceType, info.serialNumber);
    }

    DeviceHandle handle = NULL;
    Check(SPI_OpenChannel(0, &handle), "SPI_OpenChannel");
    ChannelConfig config = {
        .clockRate = 10000000,
        .latencyTimer = 2,
        .configOptions = SPI_CFG_MODE0 | SPI_CFG_CS_DBUS3 | SPI_CFG_CS_ACTIVELOW,
        .pins = INITIAL_CS_HIGH,
    };
    Check(SPI_InitChannel(handle, &config), "SPI_InitChannel");

    const uint8_t opcode = JEDEC_ID_OPCODE;
    uint8_t id[JEDEC_ID_SIZE] = {0};
    uint32_t done = 0;
    Check(SPI_Write(handle, &opcode, 1, &done, SPI_XFER_CS_ENABLE), "SPI_Write");
    Check(SPI_Read(handle, id, JEDEC_ID_SIZE, &done, SPI_XFER_CS_DISABLE), "SPI_Read");
    if (done != JEDEC_ID_SIZE) {
        fprintf(stderr, "pkgconfig_probe: SPI_Read gave %u bytes\n", (unsigned)done);
        return 1;
    }
    PrintHex("jedec", id, JEDEC_ID_SIZE);

    uint8_t batchId[JEDEC_ID_SIZE] = {0};
    SPI_BatchOp ops[] = {
        {.kind = SPI_BATCH_SELECT},
        {.kind = SPI_BATCH_WRITE, .size = 1, .out = &opcode},
        {.kind = SPI_BATCH_READ, .size = JEDEC_ID_SIZE, .in = batchId},
        {.kind = SPI_BATCH_RELEASE},
    };
    SPI_BatchResult result;
    Check(SPI_Batch(handle, ops, sizeof ops / sizeof ops[0], 0, &result), "SPI_Batch");
    PrintHex("batch", batchId, JEDEC_ID_SIZE);

    PrintLoadedFrom("library", "libvelkorin1.0.");
    PrintLoadedFrom("driver", "libftd2xx");
    Check(SPI_CloseChannel(handle), "SPI_CloseChannel");
    return 0;
}
