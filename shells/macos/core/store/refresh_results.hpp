#pragma once
// How a discovery, enrichment or toolchain refresh the store runs ended, for the concerns that wait
// for one.

namespace velmora::mac {

enum class ScannerRefreshResult { completed, busy, skipped };
enum class IDEMembershipRefreshResult { completed, busy, superseded, revisionChanged };

}  // namespace velmora::mac
