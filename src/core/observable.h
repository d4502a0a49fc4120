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

    // Called on every value this holder lets go of (replaced, or still held when it goes), so
    // that a secret is overwritten before its memory is given back.
    using Retire = void (*)(T&);

    Observable() = default;
    explicit Observable(T initial) : m_value(std::move(initial)) {}
    Observable(T initial, Retire retire) : m_value(std::move(initial)), m_retire(retire) {}
    ~Observable() {
        if (m_retire) {
            m_retire(m_value);
        }
    }

    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& value() const { return m_value; }
    const T& operator()() const { return m_value; }

    // Returns true when the value changed and listeners were told.
    bool set(T newValue) {
        if (m_value == newValue) {
            return false;
        }
        if (m_retire) {
            T old = std::exchange(m_value, std::move(newValue));
            m_retire(old);
        } else {
            m_value = std::move(newValue);
        }
        notify();
        return true;
    }

    // Lets `change` rewrite the held value where it is and, when it says it did (returns true),
    // tells the listeners: for a text that fits its own buffer, cheaper than making a new one.
    // For callers that have made sure the new value differs; what the change leaves of the old
    // one is theirs to wipe.
    template <typename Change>
    bool changeInPlace(Change&& change) {
        if (!change(m_value)) {
            return false;
        }
        notify();
        return true;
    }

    ListenerId addListener(Listener listener) {
        const ListenerId id = ++m_nextId;
        // The inline place takes a listener only while no later one exists, so that listeners
        // stay in the order they were added: the inline one first, then the list's.
        if (!m_first.listener && m_more.empty()) {
            m_first = {id, std::move(listener)};
        } else {
            m_more.push_back({id, std::move(listener)});
        }
        return id;
    }

    void removeListener(ListenerId id) {
        if (m_first.listener && m_first.id == id) {
            m_first = {};
            return;
        }
        std::erase_if(m_more, [id](const Entry& e) { return e.id == id; });
    }

    void clearListeners() {
        m_first = {};
        m_more.clear();
    }
    std::size_t listenerCount() const { return (m_first.listener ? 1 : 0) + m_more.size(); }

private:
    struct Entry {
        ListenerId id = 0;
        Listener listener;
    };

    void notify() {
        // A listener may add or remove listeners (a screen closing itself). Those present when
        // the change began are told, each unless removed before its turn; those added meanwhile
        // are not. Ids grow and removal keeps the order, so the list stays sorted by id and the
        // next one to tell is the first id above the last told: no copy of the list per change,
        // which matters when thousands of entries change at once.
        const ListenerId newest = m_nextId;
        ListenerId told = 0;
        for (;;) {
            const Entry* next = nullptr;
            if (m_first.listener && m_first.id > told) {
                next = &m_first;
            } else {
                const auto later = std::upper_bound(m_more.begin(), m_more.end(), told,
                                                    [](ListenerId id, const Entry& e) { return id < e.id; });
                next = later == m_more.end() ? nullptr : &*later;
            }
            if (!next || next->id > newest) {
                return;
            }
            told = next->id;
            // A copy: the listener may remove itself while it runs.
            const Listener listener = next->listener;
            listener(m_value);
        }
    }

    T m_value{};
    Retire m_retire = nullptr;
    // Most values have one listener (the view that shows them) or none: the first is held in
    // place, so that watching every entry of a large vault does not allocate a list per field.
    Entry m_first;
    std::vector<Entry> m_more;
    ListenerId m_nextId = 0;
};

} // namespace tessaly
