#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovu::pipeline {

// One stream of a media file as ffmpeg describes it.
struct MediaStream {
  int index = 0;         // its number in the file
  std::string kind;      // "Video", "Audio", "Subtitle", ...
  std::string codec;     // "h264", "aac", ...
  std::string language;  // "eng"; empty when the file names none
  std::string title;     // empty when the file gives none
};

struct MediaReport {
  // False when ffmpeg could not read the file as media; `reason` then holds
  // its words.
  bool readable = false;
  std::string reason;
  std::vector<MediaStream> streams;
  // The stream that extracting the sound takes it from, ffmpeg's own choice;
  // none when the file has no sound.
  std::optional<int> sound_stream;

  std::vector<const MediaStream*> of_kind(std::string_view kind) const;
};

// Reads ffmpeg's description of its input ("Input #0" and its "Stream" lines)
// and of the streams it maps ("Stream mapping:") from its standard error.
// `input_arg` is the input as ffmpeg was given it, which its error lines
// begin with.
MediaReport parse_media_report(std::string_view standard_error, std::string_view input_arg);

}  // namespace tovu::pipeline
