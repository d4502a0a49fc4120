#pragma once

#include "service/storage/pg_db.h"
#include "service/storage/repository.h"

#include <atomic>

namespace tessaly::service::pg {

// The rate-limit counters in the shared database: an update holds the row locks of its records
// until it commits, so updates of the same records take turns across instances. Records are
// locked in key order, so two updates never wait for each other in a circle.
class Counters final : public CounterStore {
public:
    explicit Counters(Pool& pool) : pool_(pool) {}

    void update(const std::vector<std::string>& keys, std::int64_t now,
                const std::function<void(std::vector<Record>&)>& change) override;

private:
    Pool& pool_;
    std::atomic<std::int64_t> lastSweep_{0};
};

} // namespace tessaly::service::pg
