/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * spi_batch.h --
 *
 *	Batches: many chip-select frames, pin changes, waits and status polls
 *	of one initialised channel in as few USB round trips as the engine
 *	allows. The caller describes the work as an array of SPI_BatchOp; the
 *	library checks the whole array before a byte is sent, encodes it into
 *	segments (one driver write ending in 0x87 and one read of all of that
 *	segment's answers) and puts every answer into the buffer of its op.
 *
 *	Segments. A segment ends only where the host must look at an answer
 *	before it can go on, or where the answers reach SPI_BATCH_ANSWER_CAP:
 *	  - after a window of a status poll (a poll that its first window
 *	    satisfies costs no further round trip);
 *	  - after a wait on GPIOL1 (followed by one 0x81 marker answer, so that
 *	    the read completes only once the wait is over).
 *	A read or full-duplex op longer than what is left under the cap is
 *	split there; chip select stays asserted across the split. A segment
 *	that ended at the cap needs no look at its answers, so the next
 *	segment is written before they are read (unless that one ends at a
 *	poll window or a wait): at most two segments' answers are in flight,
 *	and the engine clocks on while the host reads. Segments that end at a
 *	poll window or a wait are never overlapped.
 *
 *	Ops (SPI_BatchOp.kind):
 *	  SELECT / RELEASE  chip select of the channel's configured line to
 *	                    active / inactive. Frames do not nest, and the
 *	                    batch must end with its frame released.
 *	  WRITE             clock out `size` bytes (bits with SPI_BATCH_BITS)
 *	                    of `out`; inside a frame.
 *	  READ              clock in `size` bytes (bits) into `in`; inside a
 *	                    frame.
 *	  XFER              full duplex: `out` sent, as many bits received
 *	                    into `in`; inside a frame.
 *	  GPIO              high-byte pins: 0x82 with `level` and `direction`.
 *	  GPIOREAD          high-byte pin levels into in[0] (0x83).
 *	  DELAY             `size` microseconds of idle clocks (0x8F / 0x8E)
 *	                    at the channel's clock, outside a frame (the clock
 *	                    toggles; no device is selected). Hi-speed chips
 *	                    only: the full-speed type (4) has no idle clocks,
 *	                    and a batch with a DELAY on it is refused
 *	                    (SPI_BATCH_DELAY_FULL_SPEED) after one query of
 *	                    the device type (FT_GetDeviceInfo, no USB
 *	                    traffic); batches without a DELAY make no query.
 *	  POLL              a frame of its own, outside other frames: sends
 *	                    `opcode` and clocks status bytes in until
 *	                    (byte & mask) == value; the satisfying byte goes to
 *	                    in[0]. Status bytes are read in windows: each
 *	                    window is select, opcode, n status reads, release,
 *	                    in the same write as what comes before it. The
 *	                    first window's length is the one that satisfied the
 *	                    last poll with the same opcode, mask and value on
 *	                    the channel (an eighth more and 16 bytes, for
 *	                    jitter), else SPI_BATCH_POLL_FIRST_WINDOW bytes;
 *	                    every further window is twice as long, up to the
 *	                    cap. Meant for devices that repeat their status for
 *	                    as long as it is clocked, as 25-series flashes do.
 *	                    A window is a frame of its own, not more status
 *	                    bytes in a frame held across segments: a held frame
 *	                    could be released only after the host has seen the
 *	                    answer, which would cost a poll that ends a batch
 *	                    one more driver write (a USB transfer) for the
 *	                    opcode and two pin commands it saves per window.
 *	  WAITPIN           wait inside the engine until GPIOL1 (DBUS5, an
 *	                    input) is high (SPI_BATCH_HIGH) or low (0x88 /
 *	                    0x89). The engine has no time limit: when the
 *	                    timeout expires the library resets and
 *	                    re-synchronises the engine (the bring-up that
 *	                    SPI_InitChannel runs) before reporting.
 *
 *	Timing. There is no host sleep inside a batch. Where a select follows a
 *	release in the same write, the released pin state is written twice
 *	more before the select (SPI_BATCH_CS_GAP_COMMANDS commands in all), so
 *	chip select stays inactive for at least nine command bytes of the
 *	engine (150 ns and more on these chips). Bytes are moved most
 *	significant bit first, in the channel's SPI mode.
 *
 *	Timeouts. `timeoutMs` of SPI_Batch bounds the wait for every segment's
 *	answers and is the time limit of every POLL and WAITPIN whose own
 *	`timeoutMs` is 0, counted from the op's first segment.
 *
 *	Failure (a driver error, a timeout, a short answer): later segments are
 *	not sent (beyond the one already written ahead), the receive and transmit buffers are purged (after a
 *WAITPIN timeout the engine is reset and re-synchronised instead), chip select is released and the low-byte pins
 *are written as the channel's stored state says. SPI_BatchResult tells what failed and where; every op of the
 *segments that completed has `done` set and its answer in place, and every op before opIndex completed (a failed
 *write of the segment ahead stops at the first op of the segment not yet read).
 */
#ifndef VELKORIN_SPI_BATCH_H
#define VELKORIN_SPI_BATCH_H

#include <stdint.h>

#include "d2xx.h"
#include "velkorin_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Op kinds. */
typedef enum SPI_BatchKind {
    SPI_BATCH_SELECT = 0,
    SPI_BATCH_RELEASE,
    SPI_BATCH_WRITE,
    SPI_BATCH_READ,
    SPI_BATCH_XFER,
    SPI_BATCH_GPIO,
    SPI_BATCH_GPIOREAD,
    SPI_BATCH_DELAY,
    SPI_BATCH_POLL,
    SPI_BATCH_WAITPIN,
    SPI_BATCH_KIND_COUNT
} SPI_BatchKind;

/* SPI_BatchOp.flags. */
#define SPI_BATCH_BITS 0x01u /* WRITE, READ, XFER: size counts bits */
#define SPI_BATCH_HIGH 0x02u /* WAITPIN: wait for a high level, else low */

/* Limits. */
#define SPI_BATCH_ANSWER_CAP 65536u        /* answer bytes of one segment */
#define SPI_BATCH_MAX_SIZE 0x7FFFFFFFu     /* bytes or bits of one op */
#define SPI_BATCH_MAX_DELAY_US 1000000u    /* one DELAY */
#define SPI_BATCH_POLL_FIRST_WINDOW 64u    /* status bytes, without history */
#define SPI_BATCH_CS_GAP_COMMANDS 3u       /* released pin commands before a select */
#define SPI_BATCH_DEFAULT_TIMEOUT_MS 5000u /* the driver's read time-out */

/*
 * One op. Buffers belong to the caller. In bit units the data of s bits
 * use (s + 7) / 8 bytes; a received last partial byte holds its bits at the
 * top, as readWriteChannel returns them.
 */
typedef struct SPI_BatchOp {
    uint32_t kind;      /* SPI_BatchKind */
    uint32_t flags;     /* SPI_BATCH_BITS, SPI_BATCH_HIGH */
    uint32_t size;      /* WRITE, READ, XFER: bytes or bits; DELAY: microseconds */
    const uint8_t *out; /* WRITE, XFER: data sent */
    uint8_t *in;        /* READ, XFER: data received; GPIOREAD, POLL: one byte */
    uint8_t opcode;     /* POLL: the command that makes the device send its status */
    uint8_t mask;       /* POLL: status bits looked at */
    uint8_t value;      /* POLL: (status & mask) wanted */
    uint8_t direction;  /* GPIO: high-byte directions, 1 = output */
    uint8_t level;      /* GPIO: high-byte levels */
    uint32_t timeoutMs; /* POLL, WAITPIN: time limit, 0 = the batch's */
    uint32_t done;      /* out: 1 once the op has run and its answer is in place */
} SPI_BatchOp;

/* What went wrong (SPI_BatchResult.failure). */
typedef enum SPI_BatchFailure {
    SPI_BATCH_OK = 0,
    SPI_BATCH_INVALID, /* the array was refused; nothing was sent */
    SPI_BATCH_DRIVER,  /* a driver call failed; its status is returned */
    SPI_BATCH_TIMEOUT, /* a POLL or WAITPIN ran out of time */
    SPI_BATCH_SHORT    /* a segment's answers did not all arrive in time */
} SPI_BatchFailure;

/* Why an array was refused (SPI_BatchResult.problem). */
typedef enum SPI_BatchProblem {
    SPI_BATCH_FINE = 0,
    SPI_BATCH_BAD_KIND,
    SPI_BATCH_BAD_SIZE,
    SPI_BATCH_NO_BUFFER,
    SPI_BATCH_OUTSIDE_FRAME,
    SPI_BATCH_SELECT_IN_FRAME,
    SPI_BATCH_RELEASE_OUTSIDE_FRAME,
    SPI_BATCH_POLL_IN_FRAME,
    SPI_BATCH_DELAY_IN_FRAME,
    SPI_BATCH_BAD_DELAY,
    SPI_BATCH_PIN_NOT_INPUT,
    SPI_BATCH_FRAME_OPEN,
    SPI_BATCH_DELAY_FULL_SPEED,
    SPI_BATCH_PROBLEM_COUNT
} SPI_BatchProblem;

typedef struct SPI_BatchResult {
    uint32_t failure;  /* SPI_BatchFailure */
    uint32_t problem;  /* SPI_BatchProblem, with SPI_BATCH_INVALID */
    uint32_t opIndex;  /* the op where it stopped (from 0); the count when all ran */
    uint32_t segments; /* segments whose answers all arrived */
    uint32_t expected; /* SPI_BATCH_SHORT: answer bytes the segment wanted */
    uint32_t received; /* SPI_BATCH_SHORT: answer bytes that arrived */
} SPI_BatchResult;

/*
 * SPI_Batch --
 *	Takes an initialised channel, `count` ops, the batch's time limit in
 *	ms (0: SPI_BATCH_DEFAULT_TIMEOUT_MS) and the result record. Runs the
 *	ops in order. Returns FT_OK; FT_INVALID_PARAMETER for a null pointer
 *	or a refused array (nothing sent); FT_OTHER_ERROR when the channel has
 *	no stored configuration (nothing sent); the failing driver status; or
 *	FT_IO_ERROR for a timeout or a short answer.
 */
VELKORIN_API FT_STATUS SPI_Batch(DeviceHandle handle, SPI_BatchOp *ops, uint32_t count, uint32_t timeoutMs,
                                 SPI_BatchResult *result);

/*
 * SPI_BatchCheck --
 *	The check SPI_Batch makes before it sends anything, on its own: takes
 *	the channel, the ops and the result record; returns FT_OK, or
 *	FT_INVALID_PARAMETER with failure, problem and opIndex set. Like
 *	SPI_Batch it returns FT_OTHER_ERROR when the channel has no stored
 *	configuration, and the failing status when its query of the device
 *	type (an array with a DELAY) fails, both with failure
 *	SPI_BATCH_DRIVER: the array is then neither taken nor refused. Each
 *	call makes its own query, so a verdict holds for a later SPI_Batch on
 *	the same channel and ops unless that call's query fails (it then
 *	returns the failing status, nothing sent).
 */
VELKORIN_API FT_STATUS SPI_BatchCheck(DeviceHandle handle, const SPI_BatchOp *ops, uint32_t count,
                                      SPI_BatchResult *result);

/* A short English text for an SPI_BatchProblem ("read outside a frame"). */
VELKORIN_API const char *SPI_BatchProblemText(uint32_t problem);

#ifdef __cplusplus
}
#endif

#endif /* VELKORIN_SPI_BATCH_H */
