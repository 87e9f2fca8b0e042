#include "ToneBreaks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <sstream>

#include "SpawnedProcess.h"

namespace {

// A window whose level falls below this share of the tone's is a drop-out.
constexpr double DROP_LEVEL = 0.5;
// A sample that misses its prediction by this share of the amplitude is a click.
constexpr double CLICK_LEVEL = 0.2;
// A change of the tone's phase between two windows beyond this (radians) is a jump.
constexpr double PHASE_JUMP = 0.02;
// Findings closer than this are one break.
constexpr double MERGE_SECONDS = 0.03;
// The windows of the phase and level tracking last about this long.
constexpr double WINDOW_SECONDS = 0.01;

std::string Quoted(const std::string &path) {
  std::string q = "'";
  for (char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Findings in time order become breaks; a finding within MERGE_SECONDS of the one before it
// belongs to the same break, so a long drop-out is one break.
std::vector<double> MergeFindings(std::vector<double> found) {
  std::sort(found.begin(), found.end());
  std::vector<double> breaks;
  for (size_t i = 0; i < found.size(); ++i)
    if (i == 0 || found[i] - found[i - 1] >= MERGE_SECONDS) breaks.push_back(found[i]);
  return breaks;
}

}  // namespace

std::vector<int16_t> DecodeToneFile(const std::string &path, int &rate) {
  rate = 0;
  std::string probe =
      CommandOutput("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate -of csv=p=0 " +
                    Quoted(path) + " 2>/dev/null");
  try {
    rate = std::stoi(probe);
  } catch (...) {
    return {};
  }
  std::string pcm =
      CommandOutput("ffmpeg -nostdin -v error -i " + Quoted(path) + " -f s16le -ac 1 - 2>/dev/null");
  std::vector<int16_t> samples(pcm.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
  return samples;
}

ToneCheck CheckToneFile(const std::string &path, double edge_seconds) {
  int rate = 0;
  std::vector<int16_t> samples = DecodeToneFile(path, rate);
  return CheckToneSamples(samples, rate, edge_seconds);
}

ToneCheck CheckToneJoin(const std::vector<std::vector<int16_t>> &files, int rate, double edge_seconds) {
  std::vector<int16_t> joined;
  std::vector<size_t> joins;
  for (const std::vector<int16_t> &file : files) {
    if (!joined.empty()) joins.push_back(joined.size());
    joined.insert(joined.end(), file.begin(), file.end());
  }
  return CheckToneSamples(joined, rate, edge_seconds, joins);
}

ToneCheck CheckToneSamples(const std::vector<int16_t> &x, int rate, double edge_seconds,
                           const std::vector<size_t> &joins) {
  ToneCheck check;
  check.rate = rate;
  if (rate <= 0 || x.empty()) return check;
  const size_t n = x.size();
  check.seconds = static_cast<double>(n) / rate;

  // The tone's level: a high percentile of the 10 ms peaks, so that silence before and after
  // the tone and a few clicks change nothing.
  const size_t win = std::max<size_t>(1, static_cast<size_t>(rate * WINDOW_SECONDS));
  std::vector<int> peaks;
  for (size_t i = 0; i < n; i += win) {
    int peak = 0;
    for (size_t j = i; j < std::min(n, i + win); ++j) peak = std::max(peak, std::abs(static_cast<int>(x[j])));
    peaks.push_back(peak);
  }
  std::vector<int> sorted = peaks;
  std::sort(sorted.begin(), sorted.end());
  check.amplitude = sorted[sorted.size() * 9 / 10];
  if (check.amplitude < 64) return check;  // no tone at all
  const double loud = check.amplitude * DROP_LEVEL;
  size_t first = 0, last = n - 1;
  while (first < n && std::abs(x[first]) < loud) ++first;
  while (last > first && std::abs(x[last]) < loud) --last;
  check.tone_start = static_cast<double>(first) / rate;
  check.tone_end = static_cast<double>(last + 1) / rate;

  const size_t edge = static_cast<size_t>(edge_seconds * rate);
  const size_t from = first + edge + 2, to = last > edge ? last - edge : 0;
  if (to <= from + 4 * win) return check;

  // Which samples a join's onset takes, marked once: the fits below ask for every sample.
  const auto onset = static_cast<size_t>(JOIN_ONSET_SECONDS * rate);
  std::vector<char> onset_mark(n, 0);
  for (size_t join : joins)
    std::fill(onset_mark.begin() + static_cast<ptrdiff_t>(std::min(join, n)),
              onset_mark.begin() + static_cast<ptrdiff_t>(std::min(join + onset, n)), 1);
  auto in_onset = [&](size_t i) { return onset_mark[i] != 0; };
  // The recurrence at sample i uses the two before it too.
  auto touches_onset = [&](size_t i) { return in_onset(i) || in_onset(i - 1) || in_onset(i - 2); };

  // A sine obeys x[n] = c x[n-1] - x[n-2] with c = 2 cos(w); c by least squares. A codec's
  // onset would bend the frequency, and with it every window's phase by how many of its
  // samples the onset takes.
  // The fit is made again without the samples that the first one shows to be clicks: a few
  // noisy samples bend the frequency of a low tone enough to turn every window's phase.
  const double click = CLICK_LEVEL * check.amplitude;
  double c = 0;
  for (int pass = 0; pass < 2; pass++) {
    double num = 0, den = 0;
    for (size_t i = from; i < to; ++i) {
      if (touches_onset(i)) continue;
      if (pass > 0 && std::abs(x[i] - c * x[i - 1] + x[i - 2]) > click) continue;
      num += static_cast<double>(x[i - 1]) * (static_cast<double>(x[i]) + x[i - 2]);
      den += static_cast<double>(x[i - 1]) * x[i - 1];
    }
    c = den > 0 ? std::clamp(num / den, -2.0, 2.0) : 0;
  }
  const double w = std::acos(c / 2);

  std::vector<double> found;
  // Clicks: samples far from what the two before them predict.
  for (size_t i = from; i < to; ++i) {
    double e = x[i] - c * x[i - 1] + x[i - 2];
    if (std::abs(e) > click && !touches_onset(i)) found.push_back(static_cast<double>(i) / rate);
  }
  // Phase jumps and drop-outs: the tone's phase and level in windows of whole periods. A
  // small error of w only turns the phase steadily with time; a jump shows as a phase away
  // from the line through the two windows before. Windows that a join's onset takes half or
  // more of are left out (the line then spans the gap).
  if (w > 0) {
    const double period = 2 * std::numbers::pi / w;
    const size_t len = std::max<size_t>(
        1,
        static_cast<size_t>(std::lround(period * std::max(1.0, std::round(rate * WINDOW_SECONDS / period)))));
    std::vector<double> phase;
    std::vector<double> centres;  // the mean position of the samples each phase is fitted on
    std::vector<size_t> starts;
    for (size_t i = from; i + len <= to; i += len) {
      // The window's a cos(wj) + b sin(wj) by least squares: exact for any window length and any
      // choice of its samples.
      double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0, positions = 0;
      size_t used = 0;
      for (size_t j = i; j < i + len; ++j) {
        // A codec's onset would pull the window's phase by where in the window the join falls.
        if (in_onset(j)) continue;
        double cj = std::cos(w * static_cast<double>(j)), sj = std::sin(w * static_cast<double>(j));
        cc += cj * cj;
        ss += sj * sj;
        cs += cj * sj;
        xc += x[j] * cj;
        xs += x[j] * sj;
        positions += static_cast<double>(j);
        used++;
      }
      if (2 * used < len) continue;
      double det = cc * ss - cs * cs;
      double re = det != 0 ? (xc * ss - xs * cs) / det : 0;
      double im = det != 0 ? (xs * cc - xc * cs) / det : 0;
      double level = std::hypot(re, im);
      if (level < loud) found.push_back(static_cast<double>(i) / rate);
      phase.push_back(std::atan2(im, re));
      centres.push_back(positions / static_cast<double>(used));
      starts.push_back(i);
    }
    auto wrap = [](double a) { return std::remainder(a, 2 * std::numbers::pi); };
    for (size_t k = 2; k < phase.size(); ++k) {
      const double turn = wrap(phase[k - 1] - phase[k - 2]) / (centres[k - 1] - centres[k - 2]);
      const double expected = phase[k - 1] + turn * (centres[k] - centres[k - 1]);
      if (std::abs(wrap(phase[k] - expected)) > PHASE_JUMP) {
        found.push_back(static_cast<double>(starts[k - 1]) / rate);
        // The next window's line runs through the jump: it would find the same one again.
        k++;
      }
    }
  }
  check.breaks = MergeFindings(std::move(found));
  return check;
}

std::string Describe(const ToneCheck &check) {
  std::ostringstream s;
  s.precision(3);
  s << std::fixed << check.seconds << " s decoded at " << check.rate << " Hz, tone " << check.tone_start
    << " s to " << check.tone_end << " s, amplitude " << check.amplitude << ", " << check.breaks.size()
    << " break(s)";
  for (size_t i = 0; i < check.breaks.size() && i < 10; ++i) s << (i ? ", " : ": ") << check.breaks[i];
  if (check.breaks.size() > 10) s << ", ...";
  return s.str();
}
