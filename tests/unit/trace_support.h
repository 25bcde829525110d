/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * trace_support.h --
 *
 *	Reading the stand-in driver's trace in tests: hex text of bytes and a
 *	trace line split into its function name and key=value fields.
 */
#ifndef TRACE_SUPPORT_H
#define TRACE_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tracetest {

/* Lower-case hex text of a byte sequence. */
inline std::string hex(const uint8_t *data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

inline std::string hex(const std::vector<uint8_t> &data)
{
    return hex(data.data(), data.size());
}

/* One driver call of the trace: its name and its key=value fields. */
struct Call {
    std::string function;
    std::map<std::string, std::string> fields;

    std::string field(const std::string &key) const
    {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
};

/* Splits one trace line ("FT_Write dev=0 status=0 data=800b0b"). */
inline Call parseLine(const std::string &line)
{
    Call call;
    std::istringstream words(line);
    words >> call.function;
    std::string word;
    while (words >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos) {
            call.fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return call;
}

} /* namespace tracetest */

#endif /* TRACE_SUPPORT_H */
