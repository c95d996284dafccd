/*
 * Fixes the file names derived from an input and the exact JSON text sent to the page. The payload
 * test compares whole compact strings, so a renamed key, another key order or a lost null makes it
 * fail. Names with the byte E9, which is not valid UTF-8 where it stands, show which fields keep
 * the bytes and which become plain text.
 */
#include "desktop/worker/job_output.h"

#include <gtest/gtest.h>

#include "common/json_writer.h"

namespace tovu::desktop::worker {
namespace {

TEST(JobOutput, NamesFollowTheInput) {
  struct Row {
    const char* input;
    const char* to;
    JobFileNames names;
  };
  // The rows cover an upper-case extension after an inner dot, an audio input that yields "wav",
  // and names with no dot or just a leading one, which count as having no extension.
  const std::vector<Row> rows{
      {"/in/Clip.Final.MKV",
       "de",
       {"Clip.Final_dubbed_de.mkv", "Clip.Final.original.srt", "Clip.Final.de.srt"}},
      {"talk.mp3", "fr", {"talk_dubbed_fr.wav", "talk.original.srt", "talk.fr.srt"}},
      {"/in/noext", "es", {"noext_dubbed_es.wav", "noext.original.srt", "noext.es.srt"}},
      {"/in/.mp4", "es", {".mp4_dubbed_es.wav", ".mp4.original.srt", ".mp4.es.srt"}},
      // Named from the file's bytes, also those that are not UTF-8.
      {"/in/caf\xe9.WebM",
       "pt",
       {"caf\xe9_dubbed_pt.webm", "caf\xe9.original.srt", "caf\xe9.pt.srt"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    JobFileNames names = job_file_names(r.input, r.to);
    EXPECT_EQ(names.output, r.names.output);
    EXPECT_EQ(names.srt_original, r.names.srt_original);
    EXPECT_EQ(names.srt_translated, r.names.srt_translated);
  }
}

TEST(JobOutput, ResultPayloads) {
  EXPECT_EQ(json_compact(serialize_job_start(12)), R"({"id":12})");
  // A cancelled job and a failed one both have "ok" false; the "cancelled" flag and the error text
  // tell them apart.
  EXPECT_EQ(json_compact(serialize_job_result(3, JobCancelled{})),
            R"({"id":3,"ok":false,"cancelled":true,"result":null,"error":null})");
  // The quotes inside the error must come out escaped, or the payload would not parse as JSON.
  EXPECT_EQ(json_compact(serialize_job_result(4, JobFailed{"Demux: \"x\""})),
            R"({"id":4,"ok":false,"cancelled":false,"result":null,"error":"Demux: \"x\""})");
  JobOutput out;
  out.out_path = "/d/job-5/a_dubbed_es.mp4";
  out.suggested_name = "a_dubbed_es.mp4";
  out.srt_original = "/d/job-5/a.original.srt";
  out.srt_translated = "/d/job-5/a.es.srt";
  out.utterances = 2;
  out.words = 9;
  out.video_seconds = 3.5;
  out.out_bytes = 1234;
  // The two lists differ in length and content, so swapping them would show.
  out.kept_original = {1};
  out.overflows = {0, 1};
  out.elapsed_ms = 77;
  EXPECT_EQ(json_compact(serialize_job_result(5, out)),
            R"({"id":5,"ok":true,"cancelled":false,"result":{"outPath":"/d/job-5/a_dubbed_es.mp4",)"
            R"("suggestedName":"a_dubbed_es.mp4","srtOriginal":["/d/job-5/a.original.srt",)"
            R"("a.original.srt"],"srtTranslated":["/d/job-5/a.es.srt","a.es.srt"],"utterances":2,)"
            R"("words":9,"videoSeconds":3.5,"outBytes":1234,"keptOriginal":[1],"overflows":[0,1],)"
            R"("elapsedMs":77},"error":null})");

  // A path that is not UTF-8 goes as a file URI that keeps its bytes; its
  // names, only shown, as text.
  out.out_path = "/d/job-6/caf\xe9_dubbed_es.mp4";
  out.suggested_name = "caf\xe9_dubbed_es.mp4";
  out.srt_original = "/d/job-6/caf\xe9.original.srt";
  out.srt_translated = "/d/job-6/caf\xe9.es.srt";
  const JsonValue result = serialize_job_output(out);
  // The URI writes the byte as %E9, from which the exact path can be recovered. The suggested name
  // cannot be turned back, since U+FFFD stands for any invalid byte.
  EXPECT_EQ(*result.find("outPath"), JsonValue("file:///d/job-6/caf%E9_dubbed_es.mp4"));
  EXPECT_EQ(*result.find("suggestedName"), JsonValue("caf\uFFFD_dubbed_es.mp4"));
  EXPECT_EQ(
      *result.find("srtOriginal"),
      JsonValue(JsonValue::Array{"file:///d/job-6/caf%E9.original.srt", "caf\uFFFD.original.srt"}));
}

}  // namespace
}  // namespace tovu::desktop::worker
