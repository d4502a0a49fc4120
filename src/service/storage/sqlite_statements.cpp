/*
 * Opens the pool's read connections and lends each to one caller at a time.
 */
#include "service/storage/sqlite_statements.h"

#include "service/storage/sqlite_setup.h"

namespace tessaly::service::sqlite {

ReaderPool::ReaderPool(const std::filesystem::path& file, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        auto reader = std::make_unique<Reader>();
        reader->db = std::make_unique<Database>(file);
        // Preparing statements reads the schema, so the busy timeout has to be set first.
        configureReader(*reader->db);
        reader->statements = std::make_unique<ReadStatements>(*reader->db);
        readers_.push_back(std::move(reader));
    }
}

ReaderPool::Lease ReaderPool::acquire() {
    // The counter only spreads callers, so relaxed order is enough. With 4 readers and a start of
    // 6 the tries go 2, 3, 0, 1; a caller that finds all busy waits on 2.
    const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < readers_.size(); ++i) {
        Reader& reader = *readers_[(start + i) % readers_.size()];
        std::unique_lock lock(reader.mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            return Lease(std::move(lock), reader.statements.get());
        }
    }
    Reader& reader = *readers_[start % readers_.size()];
    return Lease(std::unique_lock(reader.mutex), reader.statements.get());
}

} // namespace tessaly::service::sqlite
