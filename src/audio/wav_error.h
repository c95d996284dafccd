#pragma once

#include <string>

#include "common/error.h"

namespace tovu::audio {

enum class WavErrorKind {
  kIllFormed,    // the file breaks the RIFF/WAVE structure; `reason` says how
  kTooWide,      // samples wider than the 32 bits they are read into
  kUnsupported,  // a well-formed file in an encoding the reader does not decode
  kIo,           // the operating system refused; `os_code` is its errno
};

// A failure of the WAV reader or writer.
struct WavError {
  WavErrorKind kind = WavErrorKind::kIo;
  std::string reason;
  int os_code = 0;

  static WavError ill_formed(std::string reason) {
    return {WavErrorKind::kIllFormed, std::move(reason), 0};
  }
  static WavError too_wide() { return {WavErrorKind::kTooWide, {}, 0}; }
  static WavError unsupported() { return {WavErrorKind::kUnsupported, {}, 0}; }
  static WavError io(int os_code) { return {WavErrorKind::kIo, {}, os_code}; }
};

std::string wav_error_text(const WavError& error);

Error wrap_wav_error(const WavError& error);

}  // namespace tovu::audio
