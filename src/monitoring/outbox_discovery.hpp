#pragma once
// Which lifecycle outbox records are due now, for one channel or all of them. Under the
// admission lock discovery first prunes admissions and completes every manifest it finds (so an
// admission a crash left uncommitted gets its records); then, taking no lock, it reads the
// records and returns at most 64 due, valid, committed ones, earliest due time first, then
// earliest creation, then event id and adapter (of the first 8,192 due ones, the committed ones
// fill the places). Unreadable, misnamed or invalid record files are skipped; an error of the
// settlement or of the committed check ends the discovery.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "error/result.hpp"
#include "monitoring/adapter_outbox.hpp"
#include "rt/wait.hpp"

namespace velmora::monitoring {

inline constexpr std::size_t kDiscoveryBatch = 64;
inline constexpr std::size_t kDiscoveryCheckLimit = 8'192;

Result<std::vector<AdapterDeliveryOutboxRecord>> discover_adapter_delivery_outbox_records_for_channel(
    const std::filesystem::path& state_root, std::optional<ChannelKind> channel,
    const rt::Interrupt& interrupt = rt::Interrupt::none());

Result<std::vector<AdapterDeliveryOutboxRecord>> discover_adapter_delivery_outbox_records(
    const std::filesystem::path& state_root, const rt::Interrupt& interrupt = rt::Interrupt::none());

// The same for several channels at once, with the limits counted for each channel on its own:
// up to 64 due records of every named channel, whatever the others hold, all in delivery order.
// One settlement and one listing serve them all.
Result<std::vector<AdapterDeliveryOutboxRecord>> discover_adapter_delivery_outbox_records_for_each_channel(
    const std::filesystem::path& state_root, std::span<const ChannelKind> channels,
    const rt::Interrupt& interrupt = rt::Interrupt::none());

}  // namespace velmora::monitoring
