/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * faults.h --
 *
 *	Injected driver faults: calls that fail with a chosen status, reads
 *	that deliver fewer bytes than they could and writes that take fewer
 *	bytes than they were given.
 */
#ifndef D2XXSIM_FAULTS_H
#define D2XXSIM_FAULTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "d2xx.h"

namespace d2xxemu {

class Faults {
public:
    /* Takes a function name or "*", a status, a count (negative: without
     * end) and a number of calls to let pass first. */
    void addFailure(const std::string &function, FT_STATUS status, int count, int skip);
    /* Takes the most bytes a read may deliver, a count and a skip. */
    void addShortRead(uint32_t maxBytes, int count, int skip);
    /* Takes the most bytes a write may take, a count and a skip. */
    void addShortWrite(uint32_t maxBytes, int count, int skip);
    void clear();

    /* Takes the name of the function being called; returns true with the
     * status to return when a failure rule fires for this call. */
    bool failing(const char *function, FT_STATUS *status);
    /* For a read that goes ahead: returns the byte limit of a short-read
     * rule that fires for it, or UINT32_MAX. */
    uint32_t readLimit();
    /* For a write that goes ahead: the byte limit of a short-write rule
     * that fires for it, or UINT32_MAX. */
    uint32_t writeLimit();

private:
    struct Rule {
        std::string function;
        FT_STATUS status;
        uint32_t maxBytes;
        int count;
        int skip;
    };

    static bool fire(std::vector<Rule> &rules, const char *function, Rule *fired);

    std::vector<Rule> failures_;
    std::vector<Rule> shortReads_;
    std::vector<Rule> shortWrites_;
};

} // namespace d2xxemu

#endif
