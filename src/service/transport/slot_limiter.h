#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tessaly::service {

// Counts things held at once, in all and per key (a client address, a session), and refuses one
// more past either limit. A slot is given back when its holder lets go of it; thread-safe.
class SlotLimiter {
public:
    // 0 for either limit: no such limit.
    SlotLimiter(std::size_t total, std::size_t perKey);
    SlotLimiter(const SlotLimiter&) = delete;
    SlotLimiter& operator=(const SlotLimiter&) = delete;

    class Slot {
    public:
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

    private:
        friend class SlotLimiter;
        Slot(SlotLimiter* owner, std::string key) : m_owner(owner), m_key(std::move(key)) {}
        void release();

        SlotLimiter* m_owner; // outlives every slot it hands out
        std::string m_key;
    };

    // A slot for `key`, or nothing when the total or the key's share is used up.
    std::optional<Slot> take(const std::string& key);

    std::size_t held() const;
    std::size_t held(const std::string& key) const;
    std::size_t totalLimit() const { return m_total; }
    std::size_t perKeyLimit() const { return m_perKey; }

private:
    void give(const std::string& key);

    const std::size_t m_total;
    const std::size_t m_perKey;
    mutable std::mutex m_mutex;
    std::size_t m_held = 0;
    std::unordered_map<std::string, std::size_t> m_byKey; // keys holding nothing are dropped
};

} // namespace tessaly::service
