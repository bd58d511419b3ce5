// The parts of /status.json that have files of their own: the banner's
// problems, the latency histogram and the history of the last 15 minutes.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <vector>

#include "stats/history.h"
#include "stats/stats.h"
#include "status/render.h"

namespace tarvex::status::internal {

boost::json::array ProblemsJson(const std::vector<Problem>& problems);

// The waits for an answer since the start, per service, with cumulative
// buckets as Prometheus has them.
boost::json::object LatencyJson(const stats::Snapshot& s);

// One array per figure, a number a second, oldest first.
boost::json::object HistoryJson(
    const std::vector<stats::History::Second>& seconds);

}  // namespace tarvex::status::internal
