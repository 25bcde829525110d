/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * faults.cpp --
 *
 *	Rules of injected faults. Every call of a function counts against the
 *	skip of each rule for it; the first rule past its skip with calls left
 *	fires.
 */
#include "faults.h"

#include <algorithm>

namespace d2xxemu {

void Faults::addFailure(const std::string &function, FT_STATUS status, int count, int skip)
{
    if (count != 0) {
        failures_.push_back(Rule{function, status, 0, count, std::max(skip, 0)});
    }
}

void Faults::addShortRead(uint32_t maxBytes, int count, int skip)
{
    if (count != 0) {
        shortReads_.push_back(Rule{"FT_Read", FT_OK, maxBytes, count, std::max(skip, 0)});
    }
}

void Faults::addShortWrite(uint32_t maxBytes, int count, int skip)
{
    if (count != 0) {
        shortWrites_.push_back(Rule{"FT_Write", FT_OK, maxBytes, count, std::max(skip, 0)});
    }
}

void Faults::clear()
{
    failures_.clear();
    shortReads_.clear();
    shortWrites_.clear();
}

/*
 * namedBy --
 *	Takes a rule's function name and the function being called; returns
 *	true when the rule names it or every function. Compared here character
 *	by character: a fault is looked up on every driver call.
 */
static bool namedBy(const std::string &name, const char *function)
{
    if (name.size() == 1 && name[0] == '*') {
        return true;
    }
    size_t i = 0;
    for (; i < name.size(); i++) {
        if (function[i] != name[i]) {
            return false;
        }
    }
    return function[i] == '\0';
}

/*
 * fire --
 *	Takes a rule list and the function being called; counts the call
 *	against every matching rule and returns true with the status and byte
 *	limit of the rule that fires, dropping rules that have no calls left.
 */
bool Faults::fire(std::vector<Rule> &rules, const char *function, Rule *fired)
{
    bool any = false;
    bool spent = false;
    for (Rule &rule : rules) {
        if (!namedBy(rule.function, function)) {
            continue;
        }
        if (rule.skip > 0) {
            rule.skip--;
            continue;
        }
        if (!any && rule.count != 0) {
            any = true;
            fired->status = rule.status;
            fired->maxBytes = rule.maxBytes;
            if (rule.count > 0 && --rule.count == 0) {
                spent = true;
            }
        }
    }
    if (spent) {
        rules.erase(std::remove_if(rules.begin(), rules.end(), [](const Rule &r) { return r.count == 0; }),
                    rules.end());
    }
    return any;
}

bool Faults::failing(const char *function, FT_STATUS *status)
{
    Rule rule;
    if (failures_.empty() || !fire(failures_, function, &rule)) {
        return false;
    }
    *status = rule.status;
    return true;
}

uint32_t Faults::readLimit()
{
    Rule rule;
    if (shortReads_.empty() || !fire(shortReads_, "FT_Read", &rule)) {
        return UINT32_MAX;
    }
    return rule.maxBytes;
}

uint32_t Faults::writeLimit()
{
    Rule rule;
    if (shortWrites_.empty() || !fire(shortWrites_, "FT_Write", &rule)) {
        return UINT32_MAX;
    }
    return rule.maxBytes;
}

} // namespace d2xxemu
