/*
 * Supplies an account client factory that ignores the server URL and answers each call with the
 * unavailable error.
 */
#include "store/neighbour_services.hpp"

namespace velmora::mac {

AccountClientFactory unavailableAccountClientFactory() {
  return [](const std::string&) -> std::expected<std::shared_ptr<AccountClient>, AccountClientUnavailable> {
    return std::unexpected(AccountClientUnavailable{});
  };
}

}  // namespace velmora::mac
