/*
 * Turns a WAV failure into message text: ill-formed files get their reason appended, the other
 * format failures a fixed sentence, and operating system failures the text os_error_text gives for
 * the errno.
 */
#include "audio/wav_error.h"

namespace tovu::audio {

std::string wav_error_text(const WavError& error) {
  switch (error.kind) {
    case WavErrorKind::kIllFormed:
      return "Ill-formed WAVE file: " + error.reason;
    case WavErrorKind::kTooWide:
      return "The sample has more bits than the destination type.";
    case WavErrorKind::kUnsupported:
      return "The wave format of the file is not supported.";
    case WavErrorKind::kIo:
      break;
  }
  return os_error_text(error.os_code);
}

Error wrap_wav_error(const WavError& error) { return Error(wav_error_text(error)); }

}  // namespace tovu::audio
