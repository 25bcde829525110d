/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * trace.h --
 *
 *	The driver-call trace: one line per call, function name first, then
 *	key=value fields ("FT_Write dev=0 status=0 data=800b0b"). Lines go to
 *	the file named by D2XXSIM_TRACE (appended, flushed per line) and, while
 *	capture is on, into memory.
 */
#ifndef D2XXSIM_TRACE_H
#define D2XXSIM_TRACE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace d2xxemu {

/* Builds one trace line. */
class TraceLine {
public:
    explicit TraceLine(const char *function) : text_(function) {}
    TraceLine &field(const char *key, long long value);
    TraceLine &hex(const char *key, const uint8_t *bytes, size_t count);
    const std::string &text() const { return text_; }

private:
    std::string text_;
};

class Trace {
public:
    ~Trace();
    /* (Re)opens the file named by D2XXSIM_TRACE, or none. */
    void openFromEnvironment();
    /* True when a line would go anywhere. */
    bool active() const { return file_ != nullptr || capture_; }
    void emit(const TraceLine &line);

    void setCapture(bool on) { capture_ = on; }
    std::vector<std::string> lines() const { return captured_; }
    void clear() { captured_.clear(); }

private:
    std::FILE *file_ = nullptr;
    bool capture_ = false;
    std::vector<std::string> captured_;
};

} // namespace d2xxemu

#endif
