#include "web/ClipPlan.h"

#include <algorithm>
#include <cmath>

namespace {

// A row's start second, and how much later within it the recording may have begun.
constexpr double START_RESOLUTION = 1.0;
// Stretches shorter than this (a rounding's worth) are left out.
constexpr double MIN_STRETCH_SECONDS = 0.001;
// Files this close to the range count when a run is placed.
constexpr double PLACEMENT_MARGIN = 2.0;

struct Run {
  std::vector<size_t> files;
  std::vector<double> offsets;  // each file's first second within the run's audio
  double seconds = 0;
  double origin = 0;  // where the run's audio begins on the clock
};

void PlaceRun(Run &run, const std::vector<ClipRecording> &recordings, double from, double to) {
  double lower = -1e300, upper = 1e300, fallback = 0;
  bool any = false;
  for (size_t j = 0; j < run.files.size(); j++) {
    const ClipRecording &r = recordings[run.files[j]];
    if (r.start + r.seconds < from - PLACEMENT_MARGIN || r.start > to + PLACEMENT_MARGIN) continue;
    double origin = r.start - run.offsets[j];
    if (!any) fallback = origin;
    any = true;
    lower = std::max(lower, origin);
    upper = std::min(upper, origin + START_RESOLUTION);
  }
  if (!any) {
    run.origin = recordings[run.files.front()].start;
    return;
  }
  run.origin = lower <= upper ? lower : fallback;
}

}  // namespace

ClipPlan PlanClip(const std::vector<ClipRecording> &recordings, double from, double to) {
  std::vector<size_t> order;
  for (size_t i = 0; i < recordings.size(); i++)
    if (recordings[i].seconds > 0) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return recordings[a].start < recordings[b].start; });

  std::vector<Run> runs;
  for (size_t i : order) {
    const ClipRecording &r = recordings[i];
    if (!runs.empty()) {
      const ClipRecording &last = recordings[runs.back().files.back()];
      if (std::abs(r.start - (last.start + last.seconds)) <= CONTIGUOUS_SECONDS) {
        Run &run = runs.back();
        run.files.push_back(i);
        run.offsets.push_back(run.seconds);
        run.seconds += r.seconds;
        continue;
      }
    }
    Run run;
    run.files.push_back(i);
    run.offsets.push_back(0);
    run.seconds = r.seconds;
    runs.push_back(std::move(run));
  }
  for (Run &run : runs) PlaceRun(run, recordings, from, to);
  std::stable_sort(runs.begin(), runs.end(), [](const Run &a, const Run &b) { return a.origin < b.origin; });

  ClipPlan plan;
  double cursor = from;
  for (const Run &run : runs) {
    const double low = std::max(run.origin, cursor), high = std::min(run.origin + run.seconds, to);
    if (high - low < MIN_STRETCH_SECONDS) continue;
    if (low - cursor >= MIN_GAP_SECONDS) plan.gaps.push_back({cursor, low});
    const double a = low - run.origin, b = high - run.origin;
    for (size_t j = 0; j < run.files.size(); j++) {
      const double first = run.offsets[j], last = first + recordings[run.files[j]].seconds;
      const double s = std::max(a, first), e = std::min(b, last);
      if (e - s < MIN_STRETCH_SECONDS) continue;
      ClipStretch stretch;
      stretch.recording = run.files[j];
      stretch.begin = std::max(0.0, s - first);
      // A stretch that reaches the file's end takes it to its last sample, so that the next
      // file joins without a sample lost or doubled.
      stretch.end = b >= last ? -1 : e - first;
      stretch.clock = run.origin + s;
      stretch.at = plan.seconds;
      stretch.length = e - s;
      plan.seconds += stretch.length;
      plan.stretches.push_back(stretch);
    }
    cursor = high;
  }
  if (to - cursor >= MIN_GAP_SECONDS) plan.gaps.push_back({cursor, to});
  return plan;
}
