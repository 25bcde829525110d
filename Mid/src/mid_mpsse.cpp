/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * mid_mpsse.cpp --
 *
 *	MPSSE engine bring-up and clock: the one-call wrappers of the driver
 *	settings, the short MPSSE command writers, the clock divisor, the
 *	drain of the receive queue, the bad-command echo poll, the
 *	synchronisation with the engine and the whole bring-up sequence.
 */
#include <stdlib.h>
#include <unistd.h>

#include "d2xx_calls.h"
#include "mid.h"

/* USB transfer sizes and driver time-outs set during bring-up. */
#define MID_USB_TRANSFER_SIZE 65536u
#define MID_TIMEOUT_MS 5000u
/* Purge both the receive and the transmit buffer. */
#define MID_PURGE_RX_TX 3u
/* Bit modes: reset, MPSSE on. */
#define MID_BITMODE_RESET 0x00u
#define MID_BITMODE_MPSSE 0x02u

/* Clock rates: the fast base (divide-by-5 off), the slow base (divide-by-5
 * on), the fixed base of type 4, the highest rate and the lowest rate whose
 * divisor still fits 16 bits with the slow base. */
#define MID_CLOCK_BASE_FAST 30000000u
#define MID_CLOCK_BASE_SLOW 6000000u
#define MID_CLOCK_BASE_TYPE4 6000000u
#define MID_CLOCK_MAX 30000000u
#define MID_CLOCK_MIN 92u
#define MID_DIVISOR_MAX 0xFFFFu
/* The device type without a divide-by-5 stage. */
#define MID_TYPE_NO_PRESCALER 4u
/* The device type that knows the drive-only-zero command. */
#define MID_TYPE_DRIVE_ZERO 8u

/* MPSSE opcodes. */
#define MPSSE_SET_LOW 0x80u
#define MPSSE_LOOPBACK_ON 0x84u
#define MPSSE_LOOPBACK_OFF 0x85u
#define MPSSE_SET_DIVISOR 0x86u
#define MPSSE_DIV5_OFF 0x8Au
#define MPSSE_DIV5_ON 0x8Bu
#define MPSSE_DRIVE_ZERO 0x9Eu
#define MPSSE_BAD_COMMAND 0xFAu
#define MPSSE_SYNC_FIRST 0xAAu
#define MPSSE_SYNC_SECOND 0xABu

/* Echo modes of Mid_SendReceiveCmdFromMPSSE. */
#define ECHO_SEND_ONCE 0u
#define ECHO_SEND_EVERY_CYCLE 1u
/* Sleep of one echo-poll cycle and around the clock set-up (microseconds). */
#define ECHO_CYCLE_SLEEP_US 1000u
#define SLEEP_BEFORE_CLOCK_US 50000u
#define SLEEP_AFTER_CLOCK_US 20000u

/* Protocol 1: low-byte pins 0, 1 and 4 outputs driven high; options bit
 * asking for drive-only-zero; its masks: low-byte pins 0-2 open-drain, no
 * high-byte pin. */
#define PROTO1_LOW_PINS 0x13u
#define PROTO1_OPT_DRIVE_ZERO 0x02u
#define PROTO1_DRIVE_ZERO_LOW 0x07u
#define PROTO1_DRIVE_ZERO_HIGH 0x00u

/* How one clock rate is produced: an optional divide-by-5 command, then the
 * divisor. */
struct ClockPlan {
    bool sendPrescaler;
    uint8_t prescalerCommand;
    uint32_t divisor;
};

/* State of one echo poll. */
struct EchoPoll {
    DeviceHandle handle;
    uint8_t echoMode;
    uint8_t command;
    uint8_t *scratch; /* MID_SCRATCH_SIZE bytes */
    bool marker;      /* the last byte scanned was 0xFA */
};

/*
 * WriteCommand --
 *	Takes a handle and command bytes; sends them with one FT_Write and
 *	returns its status, FT_IO_ERROR when the driver took fewer bytes.
 */
static FT_STATUS WriteCommand(DeviceHandle handle, const uint8_t *bytes, uint32_t length)
{
    uint32_t written = 0;
    return D2xx_WriteAll(handle, bytes, length, &written);
}

/*
 * Mid_ResetDevice --
 *	Takes a handle; FT_ResetDevice, returns its status.
 */
extern "C" VELKORIN_API FT_STATUS Mid_ResetDevice(DeviceHandle handle)
{
    return D2xx_ResetDevice(handle);
}

/*
 * Mid_PurgeDevice --
 *	Takes a handle; FT_Purge of both buffers, returns its status.
 */
extern "C" VELKORIN_API FT_STATUS Mid_PurgeDevice(DeviceHandle handle)
{
    return D2xx_Purge(handle, MID_PURGE_RX_TX);
}

/*
 * Mid_SetUSBParameters --
 *	Takes a handle and the in and out transfer sizes; FT_SetUSBParameters,
 *	returns its status.
 */
extern "C" VELKORIN_API FT_STATUS Mid_SetUSBParameters(DeviceHandle handle, uint32_t inSize, uint32_t outSize)
{
    return D2xx_SetUSBParameters(handle, inSize, outSize);
}

/*
 * Mid_SetDeviceSpecialChar --
 *	Takes a handle and four special-character bytes; FT_SetChars with them
 *	in the same order, returns its status.
 */
extern "C" VELKORIN_API FT_STATUS Mid_SetDeviceSpecialChar(DeviceHandle handle, uint8_t eventChar,
                                                           uint8_t eventEnable, uint8_t errorChar,
                                                           uint8_t errorEnable)
{
    return D2xx_SetChars(handle, eventChar, eventEnable, errorChar, errorEnable);
}

/*
 * Mid_SetDeviceTimeOut --
 *	Takes a handle and the read and write time-outs in ms; FT_SetTimeouts,
 *	returns its status.
 */
extern "C" VELKORIN_API FT_STATUS Mid_SetDeviceTimeOut(DeviceHandle handle, uint32_t readMs, uint32_t writeMs)
{
    return D2xx_SetTimeouts(handle, readMs, writeMs);
}

/*
 * Mid_SetLatencyTimer --
 *	Takes a handle and the latency timer; FT_SetLatencyTimer, returns its
 *	status.
 */
extern "C" VELKORIN_API FT_STATUS Mid_SetLatencyTimer(DeviceHandle handle, uint8_t latency)
{
    return D2xx_SetLatencyTimer(handle, latency);
}

/*
 * Mid_ResetMPSSE --
 *	Takes a handle; resets the bit mode (mask 0, mode 0), returns the
 *	status.
 */
extern "C" VELKORIN_API FT_STATUS Mid_ResetMPSSE(DeviceHandle handle)
{
    return D2xx_SetBitMode(handle, 0, MID_BITMODE_RESET);
}

/*
 * Mid_EnableMPSSEIn --
 *	Takes a handle; switches the MPSSE on (mask 0, mode 2), returns the
 *	status.
 */
extern "C" VELKORIN_API FT_STATUS Mid_EnableMPSSEIn(DeviceHandle handle)
{
    return D2xx_SetBitMode(handle, 0, MID_BITMODE_MPSSE);
}

/*
 * Mid_SetDeviceLoopbackState --
 *	Takes a handle and a state; sends loopback on (0x84) for a non-zero
 *	state, else loopback off (0x85). Returns the write's status.
 */
extern "C" VELKORIN_API FT_STATUS Mid_SetDeviceLoopbackState(DeviceHandle handle, uint8_t state)
{
    const uint8_t command = state != 0 ? MPSSE_LOOPBACK_ON : MPSSE_LOOPBACK_OFF;
    return WriteCommand(handle, &command, 1);
}

/*
 * Mid_SetGPIOLow --
 *	Takes a handle, the levels and the directions of the low-byte pins;
 *	sends 0x80, value, direction. Returns the write's status.
 */
extern "C" VELKORIN_API FT_STATUS Mid_SetGPIOLow(DeviceHandle handle, uint8_t value, uint8_t direction)
{
    const uint8_t command[3] = {MPSSE_SET_LOW, value, direction};
    return WriteCommand(handle, command, sizeof command);
}

/*
 * PlanClock --
 *	Takes a device type and a clock rate; fills the plan (divide-by-5
 *	command and divisor) and returns true, or returns false when the rate
 *	is 0, above 30 MHz or needs a divisor above 65535. On type 4 a rate
 *	above its 6 MHz top runs at 6 MHz (divisor 0).
 */
static bool PlanClock(uint32_t deviceType, uint32_t clockRate, ClockPlan *plan)
{
    uint32_t base = MID_CLOCK_BASE_FAST;

    if (clockRate == 0 || clockRate > MID_CLOCK_MAX) {
        return false;
    }
    plan->sendPrescaler = deviceType != MID_TYPE_NO_PRESCALER;
    plan->prescalerCommand = MPSSE_DIV5_OFF;
    if (!plan->sendPrescaler) {
        /* Type 4 clocks from a fixed 12 MHz master clock: SCK = 6 MHz /
         * (1 + divisor), at most 6 MHz. A 30 MHz base would make every rate
         * five times slower than asked; a faster rate, which scripts may
         * ask for because other chips reach 30 MHz, gets the fastest clock
         * there is. */
        base = MID_CLOCK_BASE_TYPE4;
        if (clockRate > base) {
            clockRate = base;
        }
    } else if (clockRate <= MID_CLOCK_BASE_SLOW) {
        plan->prescalerCommand = MPSSE_DIV5_ON;
        base = MID_CLOCK_BASE_SLOW;
    }
    plan->divisor = base / clockRate - 1;
    return plan->divisor <= MID_DIVISOR_MAX;
}

/*
 * Mid_SetClock --
 *	Takes a handle, the device type and a clock rate in Hz; sends the
 *	divide-by-5 command (not on type 4) and then 0x86 with the 16-bit
 *	divisor, low byte first (type 4: a rate above 6 MHz runs at 6 MHz).
 *	A rate the divisor cannot produce is refused with FT_INVALID_PARAMETER
 *	before anything is sent. Returns the status of the divisor write, or
 *	of the first failing step.
 */
extern "C" VELKORIN_API FT_STATUS Mid_SetClock(DeviceHandle handle, uint32_t deviceType, uint32_t clockRate)
{
    ClockPlan plan;

    if (!PlanClock(deviceType, clockRate, &plan)) {
        Infra_DbgPrintStatus(FT_INVALID_PARAMETER);
        return FT_INVALID_PARAMETER;
    }
    if (plan.sendPrescaler) {
        FT_STATUS status = WriteCommand(handle, &plan.prescalerCommand, 1);
        if (status != FT_OK) {
            Infra_DbgPrintStatus(status);
            return status;
        }
    }
    const uint8_t command[3] = {MPSSE_SET_DIVISOR, static_cast<uint8_t>(plan.divisor & 0xFFu),
                                static_cast<uint8_t>((plan.divisor >> 8) & 0xFFu)};
    return WriteCommand(handle, command, sizeof command);
}

/*
 * DrainQueue --
 *	Takes a handle and a scratch buffer; reads and discards the bytes the
 *	driver reports waiting, in pieces of at most MID_SCRATCH_SIZE. Stops
 *	early when a read delivers nothing, so bytes that are reported but
 *	never delivered cannot hold it. Returns the first failing status.
 */
static FT_STATUS DrainQueue(DeviceHandle handle, uint8_t *scratch)
{
    uint32_t remaining = 0;

    FT_STATUS status = D2xx_GetQueueStatus(handle, &remaining);
    if (status != FT_OK) {
        Infra_DbgPrintStatus(status);
        return status;
    }
    while (remaining > 0) {
        uint32_t delivered = 0;
        uint32_t wanted = remaining < MID_SCRATCH_SIZE ? remaining : MID_SCRATCH_SIZE;
        status = D2xx_Read(handle, scratch, wanted, &delivered);
        if (status != FT_OK) {
            Infra_DbgPrintStatus(status);
            return status;
        }
        if (delivered == 0) {
            break;
        }
        remaining -= delivered < remaining ? delivered : remaining;
    }
    return FT_OK;
}

/*
 * Mid_EmptyDeviceInputBuff --
 *	Takes a handle; discards what the receive queue holds at the start.
 *	Bytes arriving later stay queued. Returns FT_OK, the first failing
 *	driver status, or FT_INSUFFICIENT_RESOURCES without a scratch buffer.
 */
extern "C" VELKORIN_API FT_STATUS Mid_EmptyDeviceInputBuff(DeviceHandle handle)
{
    uint8_t *scratch = static_cast<uint8_t *>(malloc(MID_SCRATCH_SIZE));
    if (scratch == nullptr) {
        return FT_INSUFFICIENT_RESOURCES;
    }
    FT_STATUS status = DrainQueue(handle, scratch);
    free(scratch);
    return status;
}

/*
 * ScanForEcho --
 *	Takes a poll and the number of bytes just read into its scratch
 *	buffer; scans them in order for 0xFA followed by the command. The
 *	0xFA marker carries over between reads. Returns true at the echo; the
 *	bytes after it are dropped.
 */
static bool ScanForEcho(EchoPoll *poll, uint32_t length)
{
    for (uint32_t i = 0; i < length; i++) {
        uint8_t byte = poll->scratch[i];
        if (byte == MPSSE_BAD_COMMAND) {
            poll->marker = true;
            continue;
        }
        bool echo = poll->marker && byte == poll->command;
        poll->marker = false;
        if (echo) {
            return true;
        }
    }
    return false;
}

/*
 * WriteEchoCommand --
 *	Takes a poll; sends its command byte. A failure goes to
 *	Infra_DbgPrintStatus. Returns the write's status.
 */
static FT_STATUS WriteEchoCommand(EchoPoll *poll)
{
    FT_STATUS status = WriteCommand(poll->handle, &poll->command, 1);
    if (status != FT_OK) {
        Infra_DbgPrintStatus(status);
    }
    return status;
}

/*
 * PollCycle --
 *	Takes a poll and the echoed flag; runs one cycle: the command (echo
 *	mode 1), the queue status, a 1 ms sleep, one read of every waiting
 *	byte and the scan, which sets echoed when the echo is seen. Returns
 *	FT_OK, a failing driver status, or FT_INSUFFICIENT_RESOURCES when more
 *	bytes wait than the scratch buffer holds.
 */
static FT_STATUS PollCycle(EchoPoll *poll, bool *echoed)
{
    uint32_t waiting = 0;
    uint32_t delivered = 0;
    FT_STATUS status = FT_OK;

    if (poll->echoMode == ECHO_SEND_EVERY_CYCLE && (status = WriteEchoCommand(poll)) != FT_OK) {
        return status;
    }
    status = D2xx_GetQueueStatus(poll->handle, &waiting);
    if (status != FT_OK) {
        Infra_DbgPrintStatus(status);
        return status;
    }
    Infra_Sleep(ECHO_CYCLE_SLEEP_US);
    if (waiting > MID_SCRATCH_SIZE) {
        return FT_INSUFFICIENT_RESOURCES;
    }
    if (waiting == 0) {
        return FT_OK;
    }
    status = D2xx_Read(poll->handle, poll->scratch, waiting, &delivered);
    if (status != FT_OK) {
        Infra_DbgPrintStatus(status);
        return status;
    }
    if (ScanForEcho(poll, delivered < waiting ? delivered : waiting)) {
        *echoed = true;
    }
    return FT_OK;
}

/*
 * RunEchoPoll --
 *	Takes a poll and the echoed flag; sends the command once (echo mode 0)
 *	and runs poll cycles until the echo is seen or the budget of
 *	MID_ECHO_POLL_CYCLES is spent. Returns FT_OK on the echo, FT_OTHER_ERROR
 *	when the last cycle ends (even if it saw the echo), or the first
 *	failing status.
 */
static FT_STATUS RunEchoPoll(EchoPoll *poll, bool *echoed)
{
    FT_STATUS status = FT_OK;

    if (poll->echoMode == ECHO_SEND_ONCE && (status = WriteEchoCommand(poll)) != FT_OK) {
        return status;
    }
    for (uint32_t cycle = 1;; cycle++) {
        status = PollCycle(poll, echoed);
        if (status != FT_OK) {
            return status;
        }
        if (cycle == MID_ECHO_POLL_CYCLES) {
            return FT_OTHER_ERROR;
        }
        if (*echoed) {
            return FT_OK;
        }
    }
}

/*
 * Mid_SendReceiveCmdFromMPSSE --
 *	Takes a handle, an echo mode (0: send the command once, 1: send it
 *	every cycle, other: only poll), the command byte and the echoed flag
 *	out; polls for the engine's bad-command echo (0xFA, command). Returns
 *	FT_OK with echoed set, FT_OTHER_ERROR when no echo came in time, or a
 *	failing status; FT_INSUFFICIENT_RESOURCES without a scratch buffer
 *	leaves echoed untouched.
 */
extern "C" VELKORIN_API FT_STATUS Mid_SendReceiveCmdFromMPSSE(DeviceHandle handle, uint8_t echoMode,
                                                              uint8_t command, bool *echoed)
{
    if (echoed == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    uint8_t *scratch = static_cast<uint8_t *>(malloc(MID_SCRATCH_SIZE));
    if (scratch == nullptr) {
        return FT_INSUFFICIENT_RESOURCES;
    }
    *echoed = false;
    EchoPoll poll = {handle, echoMode, command, scratch, false};
    FT_STATUS status = RunEchoPoll(&poll, echoed);
    free(scratch);
    return status;
}

/*
 * SyncCommand --
 *	Takes a handle, an echo mode and a bad command; polls for its echo.
 *	A failing status goes to Infra_DbgPrintStatus and is returned; a
 *	missing echo gives FT_OTHER_ERROR.
 */
static FT_STATUS SyncCommand(DeviceHandle handle, uint8_t echoMode, uint8_t command)
{
    bool echoed = false;

    FT_STATUS status = Mid_SendReceiveCmdFromMPSSE(handle, echoMode, command, &echoed);
    if (status != FT_OK) {
        Infra_DbgPrintStatus(status);
        return status;
    }
    return echoed ? FT_OK : FT_OTHER_ERROR;
}

/*
 * Mid_SyncMPSSE --
 *	Takes a handle; drains the receive queue, then makes sure the engine
 *	answers in step: 0xAA sent every poll cycle, then 0xAB sent once, each
 *	answered by its echo. Returns FT_OK or the first failing status.
 */
extern "C" VELKORIN_API FT_STATUS Mid_SyncMPSSE(DeviceHandle handle)
{
    FT_STATUS status = Mid_EmptyDeviceInputBuff(handle);
    if (status != FT_OK) {
        Infra_DbgPrintStatus(status);
        return status;
    }
    status = SyncCommand(handle, ECHO_SEND_EVERY_CYCLE, MPSSE_SYNC_FIRST);
    if (status != FT_OK) {
        return status;
    }
    return SyncCommand(handle, ECHO_SEND_ONCE, MPSSE_SYNC_SECOND);
}

/*
 * PrepareUsb --
 *	Takes a handle and the latency timer; resets and purges the device and
 *	sets USB transfer sizes, special characters, time-outs and latency, in
 *	that order. Returns FT_OK or the first failing status.
 */
static FT_STATUS PrepareUsb(DeviceHandle handle, uint8_t latency)
{
    FT_STATUS status = Mid_ResetDevice(handle);
    if (status == FT_OK) {
        status = Mid_PurgeDevice(handle);
    }
    if (status == FT_OK) {
        status = Mid_SetUSBParameters(handle, MID_USB_TRANSFER_SIZE, MID_USB_TRANSFER_SIZE);
    }
    if (status == FT_OK) {
        status = Mid_SetDeviceSpecialChar(handle, 0, 0, 0, 0);
    }
    if (status == FT_OK) {
        status = Mid_SetDeviceTimeOut(handle, MID_TIMEOUT_MS, MID_TIMEOUT_MS);
    }
    if (status == FT_OK) {
        status = Mid_SetLatencyTimer(handle, latency);
    }
    return status;
}

/*
 * StartEngine --
 *	Takes a handle; resets the bit mode, switches the MPSSE on, turns
 *	loopback on and synchronises. Returns FT_OK or the first failing
 *	status.
 */
static FT_STATUS StartEngine(DeviceHandle handle)
{
    FT_STATUS status = Mid_ResetMPSSE(handle);
    if (status == FT_OK) {
        status = Mid_EnableMPSSEIn(handle);
    }
    if (status == FT_OK) {
        status = Mid_SetDeviceLoopbackState(handle, 1);
    }
    if (status == FT_OK) {
        status = Mid_SyncMPSSE(handle);
    }
    return status;
}

/*
 * ApplyClock --
 *	Takes a handle, the device type and the clock rate; waits 50 ms, sets
 *	the clock, waits 20 ms, turns loopback off and drains the receive
 *	queue. Returns FT_OK or the first failing status.
 */
static FT_STATUS ApplyClock(DeviceHandle handle, uint32_t deviceType, uint32_t clockRate)
{
    Infra_Sleep(SLEEP_BEFORE_CLOCK_US);
    FT_STATUS status = Mid_SetClock(handle, deviceType, clockRate);
    if (status != FT_OK) {
        return status;
    }
    Infra_Sleep(SLEEP_AFTER_CLOCK_US);
    status = Mid_SetDeviceLoopbackState(handle, 0);
    if (status == FT_OK) {
        status = Mid_EmptyDeviceInputBuff(handle);
    }
    return status;
}

/*
 * SetUpProtocol1 --
 *	Takes a handle, the device type and the options; drives low-byte pins
 *	0, 1 and 4 high as outputs, and on type 8 with the options bit 0x02
 *	makes low-byte pins 0-2 drive only zero (0x9E 0x07 0x00). Returns
 *	FT_OK or the first failing status.
 */
static FT_STATUS SetUpProtocol1(DeviceHandle handle, uint32_t deviceType, uint32_t options)
{
    FT_STATUS status = Mid_SetGPIOLow(handle, PROTO1_LOW_PINS, PROTO1_LOW_PINS);
    if (status != FT_OK || deviceType != MID_TYPE_DRIVE_ZERO || (options & PROTO1_OPT_DRIVE_ZERO) == 0) {
        return status;
    }
    const uint8_t command[3] = {MPSSE_DRIVE_ZERO, PROTO1_DRIVE_ZERO_LOW, PROTO1_DRIVE_ZERO_HIGH};
    uint32_t written = 0;
    return FT_Channel_Write(CHANNEL_PROTOCOL_I2C, handle, sizeof command, command, &written);
}

/*
 * InitParametersValid --
 *	Takes the clock rate and the latency timer; returns true when both can
 *	be served on some device type (latency 0..255, rate 92..30,000,000).
 */
static bool InitParametersValid(uint32_t clockRate, uint32_t latencyTimer)
{
    return latencyTimer <= 0xFFu && clockRate >= MID_CLOCK_MIN && clockRate <= MID_CLOCK_MAX;
}

/*
 * FT_InitChannel --
 *	Takes the protocol, a handle, the clock rate in Hz, the latency timer
 *	and the options (read under protocol 1 only); brings the channel into
 *	MPSSE mode, synchronised, clocked, loopback off and drained. Bad
 *	parameters give FT_INVALID_PARAMETER before the device is touched; a
 *	failing step stops the sequence and its status is returned.
 */
extern "C" VELKORIN_API FT_STATUS FT_InitChannel(ChannelProtocol protocol, DeviceHandle handle, uint32_t clockRate,
                                                 uint32_t latencyTimer, uint32_t options)
{
    uint32_t deviceType = 0;
    ClockPlan plan;

    if (!InitParametersValid(clockRate, latencyTimer)) {
        return FT_INVALID_PARAMETER;
    }
    FT_STATUS status = Mid_GetFtDeviceType(handle, &deviceType);
    if (status == FT_OK && !PlanClock(deviceType, clockRate, &plan)) {
        /* A rate the device type cannot produce, before any setting. */
        return FT_INVALID_PARAMETER;
    }
    if (status == FT_OK) {
        status = PrepareUsb(handle, static_cast<uint8_t>(latencyTimer));
    }
    if (status == FT_OK) {
        status = StartEngine(handle);
    }
    if (status == FT_OK) {
        status = ApplyClock(handle, deviceType, clockRate);
    }
    if (status == FT_OK && protocol == CHANNEL_PROTOCOL_I2C) {
        status = SetUpProtocol1(handle, deviceType, options);
    }
    if (status != FT_OK) {
        Infra_DbgPrintStatus(status);
    }
    return status;
}
