/*
 * spi_batch_hooks.h --
 *
 *	What the channel management of the SPI library tells the batch module.
 *	Internal to the library.
 */
#ifndef VELKORIN_SPI_BATCH_HOOKS_H
#define VELKORIN_SPI_BATCH_HOOKS_H

#include "d2xx.h"

/* Forgets what the batch learned about a channel's polls; SPI_OpenChannel
 * calls it for every handle it hands out, as a handle value may come back
 * after a close. */
void Spi_BatchForgetChannel(DeviceHandle handle);

#endif /* VELKORIN_SPI_BATCH_HOOKS_H */
