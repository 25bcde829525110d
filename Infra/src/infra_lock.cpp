/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * infra_lock.cpp --
 *
 *	The locks of the library's process-wide state (infra_lock.h): one
 *	statically initialised mutex per guarded piece, so that the load-time
 *	constructor can take one before any C++ initialiser has run.
 */
#include "infra_lock.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

/* Indexed by InfraLockId. */
static pthread_mutex_t locks[INFRA_LOCK_COUNT] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                                  PTHREAD_MUTEX_INITIALIZER};

/*
 * CheckLockCall --
 *	Takes the result of a pthread mutex call and its name; a failure can
 *	only mean a broken lock discipline (a lock taken twice or released by
 *	another thread), after which the guarded state cannot be trusted, so
 *	the process stops with the reason.
 */
static void CheckLockCall(int result, const char *what)
{
    if (result != 0) {
        fprintf(stderr, "velkorin: %s failed (error %d)\n", what, result);
        abort();
    }
}

/*
 * Infra_Lock --
 *	Takes a lock id; blocks until this thread holds the lock.
 */
extern "C" void Infra_Lock(InfraLockId id)
{
    CheckLockCall(pthread_mutex_lock(&locks[id]), "pthread_mutex_lock");
}

/*
 * Infra_Unlock --
 *	Takes the id of a lock this thread holds; releases it.
 */
extern "C" void Infra_Unlock(InfraLockId id)
{
    CheckLockCall(pthread_mutex_unlock(&locks[id]), "pthread_mutex_unlock");
}
