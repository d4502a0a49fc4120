/*
 * Runs a read, change and write round over a set of counter rows in one transaction: rows are made
 * or locked, the caller's function edits the values in memory, and the results are saved or
 * deleted. After the commit the same connection now and then clears out expired rows.
 */
#include "service/storage/pg_counters.h"

#include <algorithm>
#include <numeric>

namespace tessaly::service::pg {

namespace {

constexpr std::int64_t sweepEveryMs = 60 * 1000;

} // namespace

void Counters::update(const std::vector<std::string>& keys, std::int64_t now,
                      const std::function<void(std::vector<Record>&)>& change) {
    // Sorts positions instead of the keys, so that records[i] still belongs to keys[i] for the
    // caller: keys "b", "a" are visited as 1, 0.
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

    auto conn = pool_.acquire();
    Transaction transaction(*conn);
    std::vector<Record> records(keys.size());
    for (const std::size_t i : order) {
        // Makes the record when it is missing and locks it either way; the answer is its
        // present value.
        const auto r =
            conn->exec("INSERT INTO rate_counters (key, value, expires_at) VALUES ($1, ''::BYTEA, 0) "
                       "ON CONFLICT (key) DO UPDATE SET key = excluded.key RETURNING value, expires_at",
                       Params().bytes(keys[i]));
        if (r.rows() > 0 && r.integer(0, 1) > now) {
            records[i] = Record{r.text(0, 0), r.integer(0, 1)};
        }
    }
    change(records);
    for (const std::size_t i : order) {
        // An empty value means nothing to keep; this also removes the row inserted above just to
        // have something to lock.
        if (records[i].value.empty()) {
            conn->exec("DELETE FROM rate_counters WHERE key = $1", Params().bytes(keys[i]));
        } else {
            conn->exec("UPDATE rate_counters SET value = $2, expires_at = $3 WHERE key = $1",
                       Params().bytes(keys[i]).bytes(records[i].value).integer(records[i].expiresAt));
        }
    }
    transaction.commit();

    // Records nobody has touched since they expired would otherwise stay for good.
    std::int64_t last = lastSweep_.load();
    // Of several threads that find the sweep due, one wins the exchange and sweeps.
    if (now - last >= sweepEveryMs && lastSweep_.compare_exchange_strong(last, now)) {
        conn->exec("DELETE FROM rate_counters WHERE expires_at <= $1", Params().integer(now));
    }
}

} // namespace tessaly::service::pg
