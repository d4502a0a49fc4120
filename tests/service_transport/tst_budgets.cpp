#include "service/transport/replay_guard.h"
#include "service/transport/slot_limiter.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <QTest>
#include <vector>

using namespace tessaly::service;
using namespace std::chrono_literals;

namespace {

std::array<std::uint8_t, 16> iv(std::uint32_t n) {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
    bytes[15] = 0x5a;
    return bytes;
}

} // namespace

// The counters behind the connection and channel budgets, and the memory of seen vectors.
class TestBudgets : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void slotsPerKeyAndInAll();
    void slotsComeBackWhenLetGo();
    void replayWithinTheWindowIsRefused();
    void replayMemoryStaysWithinCapacity();
};

void TestBudgets::slotsPerKeyAndInAll() {
    SlotLimiter limiter(5, 2);
    std::vector<SlotLimiter::Slot> held;
    for (const char* key : {"a", "a", "b", "b", "c"}) {
        auto slot = limiter.take(key);
        QVERIFY2(slot.has_value(), key);
        held.push_back(std::move(*slot));
    }
    QVERIFY(!limiter.take("a").has_value()); // its share is used up
    QVERIFY(!limiter.take("d").has_value()); // the total is used up
    QCOMPARE(limiter.held(), std::size_t{5});
    QCOMPARE(limiter.held("a"), std::size_t{2});
    QCOMPARE(limiter.held("d"), std::size_t{0});

    SlotLimiter unlimited(0, 0);
    std::vector<SlotLimiter::Slot> many;
    for (int i = 0; i < 1000; ++i)
        many.push_back(*unlimited.take("same"));
    QCOMPARE(unlimited.held("same"), std::size_t{1000});
}

void TestBudgets::slotsComeBackWhenLetGo() {
    SlotLimiter limiter(2, 1);
    std::optional<SlotLimiter::Slot> first = limiter.take("a");
    QVERIFY(first.has_value());
    // Moved on (as from a connection to its live channel): still one slot, given back once.
    SlotLimiter::Slot moved = std::move(*first);
    first.reset();
    QCOMPARE(limiter.held("a"), std::size_t{1});
    QVERIFY(!limiter.take("a").has_value());
    {
        SlotLimiter::Slot replaced = *limiter.take("b");
        replaced = std::move(moved); // gives b back, holds a
        QCOMPARE(limiter.held("b"), std::size_t{0});
        QCOMPARE(limiter.held("a"), std::size_t{1});
    }
    QCOMPARE(limiter.held(), std::size_t{0});
    QVERIFY(limiter.take("a").has_value());
}

void TestBudgets::replayWithinTheWindowIsRefused() {
    ReplayGuard guard(60s, 1000);
    const auto start = ReplayGuard::Clock::time_point{} + 1h;
    QVERIFY(guard.firstUse(iv(1), start));
    QVERIFY(guard.firstUse(iv(2), start));
    QVERIFY(!guard.firstUse(iv(1), start + 1s));
    // Seen long enough ago to have passed into the sorted stretches, still within the window.
    QVERIFY(guard.firstUse(iv(3), start + 30s));
    QVERIFY(!guard.firstUse(iv(2), start + 59s));
    QVERIFY(!guard.firstUse(iv(3), start + 80s));
    // A 12-byte vector is another vector than the 16-byte one it begins.
    const auto full = iv(4);
    QVERIFY(guard.firstUse(std::span(full).first(12), start + 80s));
    QVERIFY(guard.firstUse(full, start + 80s));
    // Once the window (and the stretch it was counted in) has passed, it is forgotten.
    QVERIFY(guard.firstUse(iv(1), start + 70s + 60s));
    QCOMPARE(guard.forgottenEarly(), std::size_t{0});
}

void TestBudgets::replayMemoryStaysWithinCapacity() {
    constexpr std::size_t capacity = 800;
    ReplayGuard guard(600s, capacity);
    const auto start = ReplayGuard::Clock::time_point{} + 1h;
    // A flood within one second: far more vectors than the capacity.
    for (std::uint32_t n = 0; n < 10 * capacity; ++n) {
        QVERIFY(guard.firstUse(iv(n), start));
        QVERIFY(guard.remembered() <= capacity);
    }
    QVERIFY(guard.forgottenEarly() >= 9 * capacity - capacity / 8);
    // The latest ones are still known; the first ones had to go early.
    QVERIFY(!guard.firstUse(iv(10 * capacity - 1), start + 1s));
    QVERIFY(guard.firstUse(iv(0), start + 1s));
}

QTEST_GUILESS_MAIN(TestBudgets)
#include "tst_budgets.moc"
