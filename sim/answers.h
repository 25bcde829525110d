/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * answers.h --
 *
 *	The receive path of one channel: bytes the engine answered, waiting
 *	for FT_Read, each with the modeled time at which the chip sends it to
 *	the host. The chip sends what it holds at 0x87 (flush), when a full
 *	packet is ready, or when the latency timer expires, modeled as half a
 *	timer period after the first byte that waits.
 *
 *	A boundary makes a read stop after a given byte and hides the bytes
 *	behind it from the queue status until that byte was read, so an answer
 *	can reach the host in two pieces.
 */
#ifndef D2XXSIM_ANSWERS_H
#define D2XXSIM_ANSWERS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "timing.h"

namespace d2xxemu {

/* A queue taken from the front, held in one vector: nothing is allocated
 * before the first push (a channel is built for every power-up), room for
 * many entries at once then, and the taken front is given back once it is
 * most of the vector. */
template <typename T>
class FrontQueue {
public:
    bool empty() const { return head_ == items_.size(); }
    const T &front() const { return items_[head_]; }
    const T &back() const { return items_.back(); }
    typename std::vector<T>::const_iterator begin() const
    {
        return items_.begin() + static_cast<std::ptrdiff_t>(head_);
    }
    typename std::vector<T>::const_iterator end() const { return items_.end(); }
    void push_back(const T &item)
    {
        if (items_.capacity() == 0) {
            items_.reserve(64);
        }
        items_.push_back(item);
    }
    void pop_front()
    {
        if (++head_ == items_.size()) {
            clear();
        } else if (head_ >= 64 && head_ > items_.size() / 2) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear()
    {
        items_.clear();
        head_ = 0;
    }

private:
    std::vector<T> items_;
    size_t head_ = 0;
};

class AnswerQueue {
public:
    /* Takes the most bytes the queue may hold; more are dropped. */
    explicit AnswerQueue(size_t capacity);

    /* Takes the answer bytes of a full packet and the wait of the latency
     * timer (half its period). */
    void setPacket(uint32_t packetData) { packetData_ = packetData; }
    void setLatencyWait(Ticks wait) { latencyWait_ = wait; }

    /* Takes bytes, the time the first was produced and the time between
     * bytes; appends what fits; returns the number dropped. */
    size_t produce(const uint8_t *bytes, size_t count, Ticks first, Ticks step = 0);
    /* 0x87 at a time: every waiting byte is sent then. */
    void flush(Ticks at);

    /* A read stops after the last byte pushed so far. */
    void markBoundary();

    /* Returns the bytes a read could deliver (up to the first boundary). */
    size_t visible() const;
    /* Returns how many of those the chip has sent by a time. */
    size_t sentBy(Ticks at) const;
    /* Takes an index from the head (below size()); returns the time that
     * byte is sent. */
    Ticks sendTime(size_t index) const;

    /* Takes a buffer and its size; moves up to that many visible bytes into
     * it; returns the number moved. */
    size_t read(uint8_t *buffer, size_t length);

    /* Drops every byte and boundary. */
    void clear();

    /* Returns the number of bytes held, visible or not. */
    size_t size() const { return bytes_.size() - head_; }

private:
    /* Bytes up to stream offset `end` are sent at `at`. */
    struct Sent {
        uint64_t end;
        Ticks at;
    };

    void closePending(Ticks at);
    uint64_t tail() const { return popped_ + size(); }

    size_t capacity_;
    std::vector<uint8_t> bytes_;
    size_t head_ = 0;
    uint64_t popped_ = 0;         /* bytes read since the last clear */
    FrontQueue<uint64_t> bounds_; /* stream offsets where reads stop */

    uint32_t packetData_ = 510;
    Ticks latencyWait_ = msToTicks(8);
    FrontQueue<Sent> sent_;     /* in stream order, send times rising */
    uint64_t pendingStart_ = 0; /* first byte not yet given a send time */
    Ticks pendingFirst_ = 0;    /* when that byte was produced */
    Ticks pendingWait_ = 0;     /* latency wait that applies to it */
    Ticks lastProduced_ = 0;
};

} // namespace d2xxemu

#endif
