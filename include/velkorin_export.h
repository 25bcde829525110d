/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * velkorin_export.h --
 *
 *	The package is built with hidden visibility; VELKORIN_API marks the
 *	few functions and data that form its documented interface.
 */
#ifndef VELKORIN_EXPORT_H
#define VELKORIN_EXPORT_H

#if defined(__GNUC__)
#define VELKORIN_API __attribute__((visibility("default")))
#else
#define VELKORIN_API
#endif

#endif /* VELKORIN_EXPORT_H */
