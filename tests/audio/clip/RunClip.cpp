// run_clip: makes a clip from files by hand and says how it was made.
//
//   run_clip mp3|mp2|ogg OUT FILE[:BEGIN[:END[:SECONDS]]]...
//
// BEGIN and END are seconds into the file (END -1 or left out: to its end), SECONDS the
// length its index row gives (MP2). Ogg clips are encoded by oggenc at 256 kbit/s. Prints the
// clip's samples, the frames copied and encoded, and the time to the first byte and in all.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "audio/clip/AudioClip.h"

int main(int argc, char **argv) {
  if (argc < 4) {
    std::cerr << "usage: run_clip mp3|mp2|ogg OUT FILE[:BEGIN[:END[:SECONDS]]]...\n";
    return 2;
  }
  ClipFormat format;
  std::string kind = argv[1];
  if (kind == "mp2") format.codec = ClipFormat::Codec::MP2, format.kbps = 192;
  if (kind == "ogg") {
    format.codec = ClipFormat::Codec::Command;
    format.command = {"oggenc", "-Q", "-r", "-R", "44100", "-b", "256", "-o", "-", "-"};
  }
  std::vector<ClipPiece> pieces;
  for (int i = 3; i < argc; i++) {
    std::string arg = argv[i];
    ClipPiece piece;
    std::vector<std::string> parts;
    std::stringstream ss(arg);
    for (std::string part; std::getline(ss, part, ':');) parts.push_back(part);
    piece.path = parts[0];
    if (parts.size() > 1) piece.begin = std::stod(parts[1]);
    if (parts.size() > 2) piece.end = std::stod(parts[2]);
    if (parts.size() > 3) piece.file_seconds = std::stod(parts[3]);
    pieces.push_back(piece);
  }
  try {
    auto start = std::chrono::steady_clock::now();
    AudioClip clip(pieces, format);
    std::ofstream out(argv[2], std::ios::binary);
    char buffer[65536];
    double first = -1;
    while (size_t n = clip.Read(buffer, sizeof buffer)) {
      if (first < 0) first = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      out.write(buffer, static_cast<long>(n));
    }
    double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("samples %lld (%.3f s), frames copied %lld, encoded %lld, first byte %.3f s, all %.3f s\n",
                static_cast<long long>(clip.Samples()), clip.Samples() / 44100.0,
                static_cast<long long>(clip.CopiedFrames()), static_cast<long long>(clip.EncodedFrames()),
                first, total);
  } catch (const std::exception &e) {
    std::cerr << "run_clip: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
