#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "web/WebHost.h"

// One slot as /metrics reports it.
struct MetricsSlot {
  int id = 0;  // the slot number
  WebSlotStatus status;
  int64_t free_bytes = -1;  // of the slot's folder's volume; -1: not reported
};

// The content type of the Prometheus text format.
constexpr const char *METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// The /metrics document in the Prometheus text format: the build information, then one
// family after the other with its HELP and TYPE lines and a sample per slot (labels slot and
// name), now being the MsClock time the silence is measured at. Label values are escaped and
// valid UTF-8; numbers that are not finite are written +Inf, -Inf and NaN.
std::string MetricsText(const std::vector<MetricsSlot> &slots, const std::string &version, uint64_t now);
