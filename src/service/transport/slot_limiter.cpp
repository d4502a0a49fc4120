/*
 * Counts held slots in total and per key under one mutex: take() raises both counts and returns a
 * Slot, whose destructor or move assignment lowers them again through give().
 */
#include "service/transport/slot_limiter.h"

#include <algorithm>
#include <utility>

namespace tessaly::service {

SlotLimiter::SlotLimiter(std::size_t total, std::size_t perKey) : m_total(total), m_perKey(perKey) {}

std::optional<SlotLimiter::Slot> SlotLimiter::take(const std::string& key) {
    const std::lock_guard lock(m_mutex);
    if (m_total != 0 && m_held >= m_total)
        return std::nullopt;
    // Indexing may add an entry, so the total is checked first. A refusal below leaves no entry at
    // zero, since count is then at least 1.
    auto& count = m_byKey[key];
    if (m_perKey != 0 && count >= m_perKey)
        return std::nullopt;
    ++count;
    ++m_held;
    return Slot(this, key);
}

std::size_t SlotLimiter::held() const {
    const std::lock_guard lock(m_mutex);
    return m_held;
}

std::size_t SlotLimiter::held(const std::string& key) const {
    const std::lock_guard lock(m_mutex);
    const auto it = m_byKey.find(key);
    return it == m_byKey.end() ? 0 : it->second;
}

void SlotLimiter::give(const std::string& key) {
    const std::lock_guard lock(m_mutex);
    --m_held;
    const auto it = m_byKey.find(key);
    if (it != m_byKey.end() && --it->second == 0)
        m_byKey.erase(it);
}

SlotLimiter::Slot::Slot(Slot&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)), m_key(std::move(other.m_key)) {}

SlotLimiter::Slot& SlotLimiter::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        m_owner = std::exchange(other.m_owner, nullptr);
        m_key = std::move(other.m_key);
    }
    return *this;
}

SlotLimiter::Slot::~Slot() {
    release();
}

void SlotLimiter::Slot::release() {
    // Clearing m_owner before the call makes a second release, or one on a moved-from slot, do
    // nothing, so a slot is given back once.
    if (m_owner != nullptr)
        std::exchange(m_owner, nullptr)->give(m_key);
}

} // namespace tessaly::service
