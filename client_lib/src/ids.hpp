// Identifiers of the room client's objects.
//
// `NEXT_ID` numbers pools, rooms, connections (one per session opening) and
// sockets from one process-wide sequence that starts at 1, so ids of one
// kind are unique but not consecutive. `next_id` is one atomic
// fetch-and-add; the counter wraps at 2^32. Any thread.
//
// `get_unique_id` is the client identifier text sent as "uid" with every
// session request: made once per process, at its first use, from
// `random_uuid_v4`. Any thread; concurrent first calls make it once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace weft_client_lib {

namespace ids {

extern std::atomic<std::uint32_t> NEXT_ID;

// The key of the pool's connection map; a fresh one per session opening.
using ConnectionId = std::uint32_t;

inline std::uint32_t next_id() { return NEXT_ID.fetch_add(1, std::memory_order_relaxed); }

}  // namespace ids

const std::string& get_unique_id();

}  // namespace weft_client_lib
