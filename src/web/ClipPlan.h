#pragma once
// Where a slot's recordings lie on the clock, and which stretches of which files make the
// clip of a time range. Pure arithmetic on the index rows, in seconds of the local wall
// clock (as the rows store it).
//
// A row's start time holds whole seconds: the recording began within the second after it.
// A file whose row starts where the file before it ended (within that second) continues it:
// the cut between them lost nothing, so the files are one run of audio, and a clip across
// them holds the audio of both, joined. A run is placed on the clock as a whole: at the
// latest start that all its files' rows allow (each row says "at or after this second"), so
// within a run every position is exact to the sample and a clip is exactly as long as its
// range. Runs whose rows contradict each other (a sound card whose clock drifts from the
// computer's over many hours) are placed by the file where the clip begins.

#include <cstddef>
#include <string>
#include <vector>

// One recording as the index has it.
struct ClipRecording {
  double start = 0;    // the row's start time, seconds
  double seconds = 0;  // the length of its audio (0 or less: no usable audio)
};

// One stretch of one recording in a clip.
struct ClipStretch {
  size_t recording = 0;  // index into the recordings given
  double begin = 0;      // seconds into the file
  double end = -1;       // seconds into the file; below 0 to the file's end
  double clock = 0;      // where it begins on the clock
  double at = 0;         // where it begins in the clip (seconds from the clip's start)
  double length = 0;
};

// A stretch of the range without recordings.
struct ClipGap {
  double from = 0, to = 0;
};

struct ClipPlan {
  std::vector<ClipStretch> stretches;  // in clip order
  std::vector<ClipGap> gaps;           // in clock order
  double seconds = 0;                  // audio in the clip
};

// A file starting this close to where the one before it ended continues it.
constexpr double CONTIGUOUS_SECONDS = 1.5;
// Shorter stretches without audio are not counted as gaps (the last sample of a file and
// the requested end rarely meet exactly).
constexpr double MIN_GAP_SECONDS = 0.05;

// The stretches of recordings (in any order) that make the clip of [from, to), and the gaps.
ClipPlan PlanClip(const std::vector<ClipRecording> &recordings, double from, double to);
