/*
 * Holds the process-wide id counter, starting at 1, and the once-made client identifier.
 */
#include "ids.hpp"

#include "random/random.hpp"

namespace weft_client_lib {

namespace ids {
std::atomic<std::uint32_t> NEXT_ID{1};
}  // namespace ids

const std::string& get_unique_id() {
  static const std::string id = weft_common::random::random_uuid_v4();
  return id;
}

}  // namespace weft_client_lib
