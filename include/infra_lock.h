/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * infra_lock.h --
 *
 *	The locks of the library's process-wide state: the driver binding and
 *	the SPI library's channel-configuration list. Each lock guards one
 *	piece of state only and is never held across a call into another
 *	layer of the library, so two of them are never held at once. A thread
 *	alone in the process always finds them free: one uncontended lock and
 *	unlock per guarded access.
 */
#ifndef VELKORIN_INFRA_LOCK_H
#define VELKORIN_INFRA_LOCK_H

#ifdef __cplusplus
extern "C" {
#endif

/* The guarded pieces of state, one lock each. */
enum InfraLockId {
    INFRA_LOCK_DRIVER_BINDING, /* hdll_d2xx, varFunctionPtrLst writes, the load error */
    INFRA_LOCK_CHANNEL_LIST,   /* ListHead and the links of its nodes */
    INFRA_LOCK_POLL_MEMORY,    /* the batch's learned poll windows */
    INFRA_LOCK_COUNT
};

/* Take a lock id; block until the lock is held / release it. Usable from
 * the load-time constructor: the locks need no initialisation. */
void Infra_Lock(enum InfraLockId id);
void Infra_Unlock(enum InfraLockId id);

#ifdef __cplusplus
}

/* Holds one lock for the life of a block. */
class InfraLockGuard {
public:
    explicit InfraLockGuard(InfraLockId id) : id_(id) { Infra_Lock(id_); }
    ~InfraLockGuard() { Infra_Unlock(id_); }
    InfraLockGuard(const InfraLockGuard &) = delete;
    InfraLockGuard &operator=(const InfraLockGuard &) = delete;

private:
    InfraLockId id_;
};
#endif

#endif /* VELKORIN_INFRA_LOCK_H */
