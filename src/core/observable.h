#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tessaly {

// A value that tells its listeners when it is set to a different value.
// Equality is T's operator==: texts and booleans compare by content; lists are held
// as shared pointers, so they compare by identity and must be replaced by a changed
// copy for listeners to hear about it.
template <typename T>
class Observable {
public:
    using Listener = std::function<void(const T&)>;
    using ListenerId = std::uint64_t;

    Observable() = default;
    explicit Observable(T initial) : m_value(std::move(initial)) {}

    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& value() const { return m_value; }
    const T& operator()() const { return m_value; }

    // Returns true when the value changed and listeners were told.
    bool set(T newValue) {
        if (m_value == newValue) {
            return false;
        }
        m_value = std::move(newValue);
        notify();
        return true;
    }

    ListenerId addListener(Listener listener) {
        const ListenerId id = ++m_nextId;
        m_listeners.push_back({id, std::move(listener)});
        return id;
    }

    void removeListener(ListenerId id) {
        std::erase_if(m_listeners, [id](const Entry& e) { return e.id == id; });
    }

    void clearListeners() { m_listeners.clear(); }
    std::size_t listenerCount() const { return m_listeners.size(); }

private:
    struct Entry {
        ListenerId id;
        Listener listener;
    };

    void notify() {
        // A listener may add or remove listeners (a screen closing itself); work on a snapshot
        // and skip the ones removed meanwhile.
        const auto snapshot = m_listeners;
        for (const auto& entry : snapshot) {
            const bool stillThere = std::any_of(m_listeners.begin(), m_listeners.end(),
                                                [&](const Entry& e) { return e.id == entry.id; });
            if (stillThere) {
                entry.listener(m_value);
            }
        }
    }

    T m_value{};
    std::vector<Entry> m_listeners;
    ListenerId m_nextId = 0;
};

} // namespace tessaly
