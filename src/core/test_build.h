// Whether this is a test build: one configured with -DOLVEK_TEST_BUILD=ON, as
// the test command configures every suite. Only a test build
//  - refuses traffic to any host outside loopback (node/peers/outbound_guard.h),
//  - reads node start's test settings from the environment (cli/test_settings.h),
//  - checks the lock order whatever its build type (node/async/concurrency.h),
//  - has the chain store's full-disk seam (core/full_disk.h).
// The product is built without it: its node dials whatever peers its user
// configures, checks no lock order and carries no test seam.
#pragma once

namespace olvek::core {

#ifdef OLVEK_TEST_BUILD
inline constexpr bool TEST_BUILD = true;
#else
inline constexpr bool TEST_BUILD = false;
#endif

}  // namespace olvek::core
