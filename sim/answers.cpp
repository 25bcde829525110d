/*
 * answers.cpp --
 *
 *	The channel's receive queue.
 */
#include "answers.h"

#include <algorithm>
#include <cstring>

namespace d2xxemu {

/* Consumed space at the front is given back once it is this large and more
 * than half of the buffer. */
constexpr size_t kCompactThreshold = 1u << 20;

AnswerQueue::AnswerQueue(size_t capacity) : capacity_(capacity) {}

size_t AnswerQueue::push(const uint8_t *bytes, size_t count)
{
    size_t room = capacity_ > size() ? capacity_ - size() : 0;
    size_t taken = std::min(room, count);
    bytes_.insert(bytes_.end(), bytes, bytes + taken);
    return count - taken;
}

void AnswerQueue::markBoundary()
{
    uint64_t end = popped_ + size();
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
    bytes_.shrink_to_fit();
    head_ = 0;
    popped_ = 0;
    bounds_.clear();
}

} // namespace d2xxemu
