/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * spi_batch_hooks.h --
 *
 *	What the channel management of the SPI library tells the batch module,
 *	and the batch's encoding on its own for the benchmarks. Internal to the
 *	library.
 */
#ifndef VELKORIN_SPI_BATCH_HOOKS_H
#define VELKORIN_SPI_BATCH_HOOKS_H

#include <stdint.h>

#include "d2xx.h"
#include "spi_batch.h"

/* Forgets what the batch learned about a channel's polls; SPI_OpenChannel
 * calls it for every handle it hands out, as a handle value may come back
 * after a close. */
void Spi_BatchForgetChannel(DeviceHandle handle);

/* Checks and encodes ops as SPI_Batch does, without a driver call: polls
 * are taken as satisfied by their first window and waits as ended. Stores
 * the command bytes of all segments and their number. For the benchmark
 * of the encoding alone. */
FT_STATUS Spi_BatchEncode(DeviceHandle handle, SPI_BatchOp *ops, uint32_t count, uint64_t *bytes,
                          uint32_t *segments);

#endif /* VELKORIN_SPI_BATCH_HOOKS_H */
