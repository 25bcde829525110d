/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * trace.cpp --
 *
 *	Formatting and output of the driver-call trace.
 */
#include "trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace d2xxemu {

TraceLine &TraceLine::field(const char *key, long long value)
{
    text_ += ' ';
    text_ += key;
    text_ += '=';
    text_ += std::to_string(value);
    return *this;
}

// Writes two digits per byte, high nibble first, so the bytes 0x80 0x0b become "800b". A count of
// 0 leaves the key and "=" with nothing after them.
TraceLine &TraceLine::hex(const char *key, const uint8_t *bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    text_ += ' ';
    text_ += key;
    text_ += '=';
    size_t start = text_.size();
    text_.resize(start + 2 * count);
    for (size_t i = 0; i < count; i++) {
        text_[start + 2 * i] = digits[bytes[i] >> 4];
        text_[start + 2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return *this;
}

Trace::~Trace()
{
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void Trace::openFromEnvironment()
{
    // The old file is closed before the variable is looked at, so an unset or empty D2XXSIM_TRACE
    // ends file output. Capture into memory is not touched.
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    const char *path = std::getenv("D2XXSIM_TRACE");
    if (path == nullptr || *path == '\0') {
        return;
    }
    // Append mode keeps lines already in the file, also when the same path is opened again.
    file_ = std::fopen(path, "a");
    if (file_ == nullptr) {
        std::fprintf(stderr, "d2xxsim: D2XXSIM_TRACE file \"%s\" cannot be opened: %s; no trace is written\n",
                     path, std::strerror(errno));
    }
}

void Trace::emit(const TraceLine &line)
{
    if (file_ != nullptr) {
        std::fputs(line.text().c_str(), file_);
        std::fputc('\n', file_);
        // Flushing here means a finished line is not lost in the stdio buffer if the process ends
        // abnormally.
        std::fflush(file_);
    }
    if (capture_) {
        captured_.push_back(line.text());
    }
}

} // namespace d2xxemu
