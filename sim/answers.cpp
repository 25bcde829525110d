/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * answers.cpp --
 *
 *	The channel's receive path and the send times of its bytes.
 */
#include "answers.h"

#include <algorithm>
#include <cstring>

namespace d2xxemu {

/* Consumed space at the front is given back once it is this large and more
 * than half of the buffer. */
constexpr size_t kCompactThreshold = 1u << 20;

/* Room the answer bytes get at once, so that a channel's usual answers
 * never make the buffer grow. */
constexpr size_t kInitialRoom = 4096;

AnswerQueue::AnswerQueue(size_t capacity) : capacity_(capacity)
{
    bytes_.reserve(kInitialRoom);
}

/*
 * closePending --
 *	Takes a time; the bytes waiting to be sent are sent then.
 */
void AnswerQueue::closePending(Ticks at)
{
    if (pendingStart_ < tail()) {
        sent_.push_back({tail(), at});
        pendingStart_ = tail();
    }
}

size_t AnswerQueue::produce(const uint8_t *bytes, size_t count, Ticks first, Ticks step)
{
    size_t room = capacity_ > size() ? capacity_ - size() : 0;
    size_t taken = std::min(room, count);
    size_t i = 0;
    while (i < taken) {
        /* Byte i: times never run backwards, even for bytes put in from
         * outside; it may end the waiting bytes' latency wait or start a
         * new wait. */
        Ticks at = std::max(first + i * step, lastProduced_);
        if (pendingStart_ < tail() && at > pendingFirst_ + pendingWait_) {
            closePending(pendingFirst_ + pendingWait_);
        }
        if (pendingStart_ == tail()) {
            pendingFirst_ = at;
            pendingWait_ = latencyWait_;
        }
        /* The bytes after it that change nothing of the sending: up to a
         * full packet, and none produced after the wait runs out (byte i
         * is within it, so first + i * step is too). */
        uint64_t waiting = tail() - pendingStart_;
        size_t run = std::min<size_t>(taken - i, packetData_ > waiting ? packetData_ - waiting : 1);
        if (step != 0) {
            Ticks deadline = pendingFirst_ + pendingWait_;
            uint64_t withinWait = (deadline - first) / step - i + 1;
            run = static_cast<size_t>(std::min<uint64_t>(run, withinWait));
        }
        bytes_.insert(bytes_.end(), bytes + i, bytes + i + run);
        lastProduced_ = std::max(first + (i + run - 1) * step, lastProduced_);
        if (tail() - pendingStart_ >= packetData_) {
            closePending(lastProduced_);
        }
        i += run;
    }
    return count - taken;
}

void AnswerQueue::flush(Ticks at)
{
    closePending(std::max(at, lastProduced_));
}

void AnswerQueue::markBoundary()
{
    uint64_t end = tail();
    if (bounds_.empty() || bounds_.back() != end) {
        bounds_.push_back(end);
    }
}

size_t AnswerQueue::visible() const
{
    if (bounds_.empty()) {
        return size();
    }
    return static_cast<size_t>(bounds_.front() - popped_);
}

Ticks AnswerQueue::sendTime(size_t index) const
{
    uint64_t offset = popped_ + index;
    if (offset >= pendingStart_) {
        return pendingFirst_ + pendingWait_;
    }
    auto it = std::upper_bound(sent_.begin(), sent_.end(), offset,
                               [](uint64_t value, const Sent &s) { return value < s.end; });
    return it != sent_.end() ? it->at : lastProduced_;
}

size_t AnswerQueue::sentBy(Ticks at) const
{
    size_t limit = visible();
    size_t lo = 0, hi = limit;
    /* Send times rise along the queue: find the first byte sent later. */
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (sendTime(mid) <= at) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

size_t AnswerQueue::read(uint8_t *buffer, size_t length)
{
    size_t count = std::min(length, visible());
    if (count > 0) {
        std::memcpy(buffer, bytes_.data() + head_, count);
    }
    head_ += count;
    popped_ += count;
    while (!bounds_.empty() && bounds_.front() <= popped_) {
        bounds_.pop_front();
    }
    while (!sent_.empty() && sent_.front().end <= popped_) {
        sent_.pop_front();
    }
    if (head_ == bytes_.size()) {
        bytes_.clear();
        head_ = 0;
    } else if (head_ >= kCompactThreshold && head_ > bytes_.size() / 2) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    return count;
}

void AnswerQueue::clear()
{
    bytes_.clear();
    if (bytes_.capacity() > kInitialRoom) {
        bytes_.shrink_to_fit();
        bytes_.reserve(kInitialRoom);
    }
    head_ = 0;
    popped_ = 0;
    bounds_.clear();
    sent_.clear();
    pendingStart_ = 0;
}

} // namespace d2xxemu
