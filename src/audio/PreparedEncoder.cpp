/*
 * Builds command-line and WMA encoders ahead of a cut, lets the caller queue opening audio into
 * them, and hands them over on Start. The factories never throw: a failure sets the error code and
 * returns an empty object. Preload feeds the encoder by its concrete type, in blocks no larger
 * than a mixer's pass. Start registers the encoder, attaches a command encoder to its mixer and
 * adds the encoder to the live list, undoing the earlier steps when a later one throws, and only
 * then gives up ownership. An object that still holds an encoder when destroyed or reassigned
 * kills it through Discard.
 */
#include "audio/PreparedEncoder.h"

#include <algorithm>

#include "audio/CommandEncoder.h"
#include "audio/Mixer.h"
#include "audio/WmaEncoder.h"

PreparedEncoder::PreparedEncoder() noexcept = default;

PreparedEncoder::PreparedEncoder(std::shared_ptr<QueuedEncoder> _encoder) noexcept
    : encoder(std::move(_encoder)) {}

PreparedEncoder::~PreparedEncoder() { Discard(); }

PreparedEncoder::PreparedEncoder(PreparedEncoder &&other) noexcept : encoder(std::move(other.encoder)) {}

PreparedEncoder &PreparedEncoder::operator=(PreparedEncoder &&other) noexcept {
  if (this != &other) {
    Discard();
    encoder = std::move(other.encoder);
  }
  return *this;
}

// Returns at once on an empty or moved-from object; moves leave the source empty, so an encoder is
// killed by at most one owner.
void PreparedEncoder::Discard() noexcept {
  if (!encoder) return;
  encoder->KillNow();
  // Nothing else holds an encoder that was never started: its destructor joins the writer.
  encoder.reset();
}

PreparedEncoder PreparedEncoder::Command(const std::string &command_line, DWORD rate,
                                         size_t preload_frames) noexcept {
  try {
    PreparedEncoder prepared(
        std::make_shared<CommandEncoder>(SplitCommandLine(command_line), rate, preload_frames));
    // Success clears the error code; on failure the catch sets it from the exception and returns
    // an empty object, which the caller tests with operator bool.
    SetError(BASS_OK);
    return prepared;
  } catch (...) {
    FailWithCurrentException();
    return {};
  }
}

PreparedEncoder PreparedEncoder::Wma(DWORD rate, DWORD channels, DWORD flags, DWORD bitrate,
                                     const std::string &path, size_t preload_frames) noexcept {
  try {
    // There is no WMA Pro encoder on this system.
    if (flags & BASS_WMA_ENCODE_PRO) throw AudioError(BASS_ERROR_CODEC, "no WMA Pro encoder");
    // Both checks run before the WmaEncoder is made, so a refused format creates no file.
    if (channels != 1 && channels != 2) throw AudioError(BASS_ERROR_FORMAT, "WMA takes 1 or 2 channels");
    PreparedEncoder prepared(
        std::make_shared<WmaEncoder>(rate, channels, flags, bitrate, path, preload_frames));
    SetError(BASS_OK);
    return prepared;
  } catch (...) {
    FailWithCurrentException();
    return {};
  }
}

bool PreparedEncoder::Preload(const float *samples, size_t frames) noexcept {
  if (!encoder) return false;
  // The casts choose the Feed to call; the loop stops early once the encoder is no longer active,
  // and the result reports that.
  auto command = std::dynamic_pointer_cast<CommandEncoder>(encoder);
  auto wma = std::dynamic_pointer_cast<WmaEncoder>(encoder);
  // In blocks of a mixer's pass, as the reads will feed it.
  for (size_t done = 0; done < frames && encoder->Active();) {
    // For 10000 frames the blocks are 4096, 4096 and 1808; the sample pointer advances by 2 floats
    // per frame.
    const size_t n = std::min(frames - done, Mixer::CHUNK_FRAMES);
    if (command) command->Feed(samples + 2 * done, n);
    if (wma) wma->Feed(samples + 2 * done, n);
    done += n;
  }
  return encoder->Active();
}

bool PreparedEncoder::Preload(const int16_t *samples, size_t frames) noexcept {
  if (!encoder) return false;
  auto command = std::dynamic_pointer_cast<CommandEncoder>(encoder);
  auto wma = std::dynamic_pointer_cast<WmaEncoder>(encoder);
  // The WMA path takes floats, so each block is converted here first; capping its blocks at 1024
  // frames keeps them within this buffer, while a command encoder gets the 16-bit samples
  // unchanged in blocks of CHUNK_FRAMES.
  float converted[2 * 1024];
  for (size_t done = 0; done < frames && encoder->Active();) {
    const size_t n = std::min<size_t>(frames - done, command ? Mixer::CHUNK_FRAMES : 1024);
    if (command) command->Feed(samples + 2 * done, n);
    if (wma) {
      // Scales to [-1, 1): -32768 becomes -1.0 and 16384 becomes 0.5.
      for (size_t i = 0; i < 2 * n; i++) converted[i] = samples[2 * done + i] / 32768.0f;
      wma->Feed(converted, n);
    }
    done += n;
  }
  return encoder->Active();
}

uint64_t PreparedEncoder::FramesTaken(HENCODE handle) noexcept {
  // Typed registry lookup, so the answer is 0 for a handle that is not registered as an encoder,
  // including before Start.
  auto found = LookupObject<QueuedEncoder>(handle);
  return found ? found->FramesTaken() : 0;
}

bool PreparedEncoder::Finished(HENCODE handle) noexcept {
  auto found = LookupObject<QueuedEncoder>(handle);
  return found && found->Finished();
}

void PreparedEncoder::KeepUntilFinished(std::shared_ptr<void> keep) noexcept {
  if (encoder) encoder->KeepUntilFinished(std::move(keep));
}

HENCODE PreparedEncoder::Start(HSTREAM mixer) noexcept {
  if (!encoder) return Fail(BASS_ERROR_HANDLE);
  try {
    HENCODE handle = 0;
    if (auto command = std::dynamic_pointer_cast<CommandEncoder>(encoder)) {
      auto m = LookupObject<Mixer>(mixer);
      // Nothing is registered yet when this fails, so the encoder stays prepared: an unknown
      // handle gives BASS_ERROR_HANDLE, a handle of another type BASS_ERROR_ILLTYPE.
      if (!m) return Fail(LookupObject(mixer) ? BASS_ERROR_ILLTYPE : BASS_ERROR_HANDLE);
      command->mixer = m;
      // Registered before it is attached, so the handle exists by the time the mixer can feed it;
      // a throw from AttachEncoder removes the registration again.
      handle = RegisterObject(command);
      try {
        m->AttachEncoder(command);
      } catch (...) {
        UnregisterObject(handle);
        throw;
      }
    } else {
      handle = RegisterObject(encoder);
    }
    try {
      AddLiveEncoder(encoder);
    } catch (...) {
      // Without room in the list the process end would not wait for this file: the
      // encoder is not started.
      if (auto command = std::dynamic_pointer_cast<CommandEncoder>(encoder)) command->Detach();
      UnregisterObject(handle);
      throw;
    }
    // Ownership is given up only after every step succeeded; on any throw the encoder is still
    // held here and stays prepared.
    encoder.reset();
    return Succeed(handle);
  } catch (...) {
    return FailWithCurrentException();
  }
}
