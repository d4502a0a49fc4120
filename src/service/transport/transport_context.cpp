/*
 * Keeps weak references to sessions under a mutex; stopAll() stops them and the last remove() then
 * runs the callback, both outside the lock, so that either may call the registry again without
 * deadlock.
 */
#include "service/transport/transport_context.h"

#include <utility>
#include <vector>

namespace tessaly::service {

std::uint64_t SessionRegistry::add(const std::weak_ptr<Stoppable>& session) {
    std::uint64_t id = 0;
    bool stopping = false;
    {
        const std::lock_guard lock(m_mutex);
        id = m_nextId++;
        m_sessions.emplace(id, session);
        stopping = m_stopping;
    }
    // The list that stopAll() copied may lack this session, so it is stopped here.
    if (stopping) {
        if (const auto s = session.lock())
            s->stop();
    }
    return id;
}

void SessionRegistry::remove(std::uint64_t id) {
    std::function<void()> whenEmpty;
    {
        const std::lock_guard lock(m_mutex);
        m_sessions.erase(id);
        // Taking the callback out under the lock keeps it from running twice.
        if (m_stopping && m_sessions.empty())
            whenEmpty = std::exchange(m_whenEmpty, nullptr);
    }
    if (whenEmpty)
        whenEmpty();
}

void SessionRegistry::stopAll(std::function<void()> whenEmpty) {
    std::vector<std::shared_ptr<Stoppable>> sessions;
    bool empty = false;
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
        empty = m_sessions.empty();
        if (!empty) {
            m_whenEmpty = std::move(whenEmpty);
            for (const auto& [id, weak] : m_sessions) {
                if (auto s = weak.lock())
                    sessions.push_back(std::move(s));
            }
        }
    }
    // With sessions left, whenEmpty has moved to m_whenEmpty for remove() to call; with none, no
    // remove() would follow, so it runs here.
    if (empty && whenEmpty)
        whenEmpty();
    for (const auto& s : sessions)
        s->stop();
}

void SessionRegistry::forgetWhenEmpty() {
    const std::lock_guard lock(m_mutex);
    m_whenEmpty = nullptr;
}

} // namespace tessaly::service
