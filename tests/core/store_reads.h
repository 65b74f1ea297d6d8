// Counting what an operation reads from a chain store, for the tests that
// bound its cost: RocksDB's own count of the point reads (Get) that the
// calling thread makes, one a block read, a retarget entry or a meta key.
#pragma once

#include <rocksdb/perf_context.h>
#include <rocksdb/perf_level.h>

#include <cstdint>

namespace olvek::core::testing {

// Counts this thread's reads from the time it is made until it goes. Reads
// made on other threads are not seen: run what is measured on this one.
class StoreReads {
 public:
  StoreReads() {
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kEnableCount);
    rocksdb::get_perf_context()->Reset();
  }
  ~StoreReads() { rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable); }
  StoreReads(const StoreReads&) = delete;
  StoreReads& operator=(const StoreReads&) = delete;

  // Each read looks in the store's memtable first, and is counted there (a
  // store with memtables still waiting to be flushed would count each).
  uint64_t count() const { return rocksdb::get_perf_context()->get_from_memtable_count; }
};

}  // namespace olvek::core::testing
