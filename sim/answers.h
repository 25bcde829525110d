/*
 * answers.h --
 *
 *	The receive queue of one channel: bytes the engine answered, waiting
 *	for FT_Read. A boundary makes a read stop after a given byte and hides
 *	the bytes behind it from the queue status until that byte was read, so
 *	an answer can reach the host in two pieces.
 */
#ifndef D2XXSIM_ANSWERS_H
#define D2XXSIM_ANSWERS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace d2xxemu {

class AnswerQueue {
public:
    /* Takes the most bytes the queue may hold; more are dropped. */
    explicit AnswerQueue(size_t capacity);

    /* Takes bytes; appends what fits; returns the number dropped. */
    size_t push(const uint8_t *bytes, size_t count);
    size_t push(uint8_t byte) { return push(&byte, 1); }

    /* A read stops after the last byte pushed so far. */
    void markBoundary();

    /* Returns the bytes a read could deliver now (up to the first boundary). */
    size_t visible() const;

    /* Takes a buffer and its size; moves up to that many visible bytes into
     * it; returns the number moved. */
    size_t read(uint8_t *buffer, size_t length);

    /* Drops every byte and boundary. */
    void clear();

    /* Returns the number of bytes held, visible or not. */
    size_t size() const { return bytes_.size() - head_; }

private:
    size_t capacity_;
    std::vector<uint8_t> bytes_;
    size_t head_ = 0;
    uint64_t popped_ = 0;          /* bytes read since the last clear */
    std::deque<uint64_t> bounds_;  /* stream offsets where reads stop */
};

} // namespace d2xxemu

#endif
