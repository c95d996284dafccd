/*
 * Runs dubbing jobs one after another on a detached thread that owns its context and the receiving
 * end of the job channel. For each request run_job() announces the start, lets run_job_steps()
 * check the models, prepare a folder and run the pipeline, then sends the outcome. Every return of
 * run_job_steps() is a JobOutcome, so its early exits still lead to a result event. Cancellation
 * comes in through the shared cancel target, which the progress callback reads.
 */
#include "desktop/worker/job_worker.h"

#include <pthread.h>

#include "desktop/worker/resolve_resources.h"
#include "pipeline/pipeline.h"
#include "pipeline/synth.h"
#include "platform/app_files.h"
#include "platform/names.h"

namespace tovu::desktop::worker {

namespace fs = std::filesystem;

namespace {

// 2 << 20 is 2,097,152 bytes; a fixed size does not vary with the system's default for new
// threads.
constexpr size_t kWorkerStackBytes = 2u << 20;

// A voice name comes from the settings the front-end writes; one that could
// step out of the language folder is treated as not installed.
bool is_plain_voice_name(std::string_view voice) {
  // Both kinds of separator are refused, and so is a NUL, which would cut the path short in a
  // system call. The ".." test looks anywhere in the name, so "a..b" is refused too.
  return voice.find('/') == std::string_view::npos && voice.find('\\') == std::string_view::npos &&
         voice.find("..") == std::string_view::npos && voice.find('\0') == std::string_view::npos;
}

// Replaces an existing target and leaves the source in place. Failures come back through the error
// code instead of an exception.
Status<> copy_subtitles(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return wrap_io_error(ec.value());
  return {};
}

// The resources and the voice are checked before the job's folder is emptied, so a request that
// fails those checks leaves existing output alone.
JobOutcome run_job_steps(const JobWorkerContext& ctx, const JobRequest& request) {
  const auto started = ctx.now();
  auto fail = [](std::string text) -> JobOutcome { return JobFailed{std::move(text)}; };

  auto check = resolve_resources(ctx.app.paths, request.to);
  if (!check) return fail(check.error().chain_text());
  if (!check->paths) return fail("NO_MODEL");
  const pipeline::ResourcePaths& resources = *check->paths;

  auto folder = pipeline::tts_language_dir(request.to, resources.tts_root);
  if (!folder) return fail("no voice model installed for '" + request.to + "'");
  const fs::path voice_file =
      resources.tts_root / *folder / ("voice_" + request.voice + ".safetensors");
  std::error_code ec;
  // The name is tested first, so a refused one never reaches the file system. A lookup error
  // counts as a missing file, and all these cases give the same message.
  if (!is_plain_voice_name(request.voice) || !fs::is_regular_file(voice_file, ec)) {
    return fail("voice '" + request.voice + "' is not installed for this language");
  }

  const fs::path input(request.path);
  const JobFileNames names = job_file_names(input, request.to);

  auto local = ctx.app.paths.local_data_dir();
  if (!local) return fail(std::string(kUnknownPath));
  const fs::path job_dir = *local / "output" / ("job-" + std::to_string(request.id));
  // Job numbers start again at 1 in every session, and the output area may
  // have outlived the last one: an earlier job's work files must not be taken
  // for this job's.
  fs::remove_all(job_dir, ec);
  // A folder that does not exist is no error for remove_all(), so a job number used for the first
  // time passes here.
  if (ec) return fail(os_error_text(ec.value()));
  fs::create_directories(job_dir, ec);
  if (ec) return fail(os_error_text(ec.value()));
  const fs::path output = job_dir / names.output;
  // Lies inside the job's folder, so the removal above also clears an earlier job's work files.
  const fs::path work = job_dir / "work";

  pipeline::PipelineOptions options;
  options.voice = {pipeline::VoiceSource::kVoiceState, voice_file};
  options.target_lang = request.to;
  // Without the GPU back end in the engine folder the choice cannot be honoured.
  options.gpu = request.gpu && platform::path_exists(resources.llm_dir /
                                                     platform::library_file_name("ggml-vulkan"));

  JobProgressReporter reporter(ctx.app.events, *ctx.cancel_target, request.id, ctx.now);
  // The callback refers to the reporter on this stack frame, which outlives the run_pipeline()
  // call. Its false return is how a cancellation reaches the pipeline.
  pipeline::ProgressFn progress = [&reporter](pipeline::Stage stage, float frac) {
    return reporter.report(stage, frac);
  };
  auto result =
      pipeline::run_pipeline(input, output, work, resources, options, progress, ctx.engines);
  if (!result) {
    // A cancellation arrives as an ordinary error whose plain text is exactly "cancelled"; other
    // errors count as failures.
    if (result.error().plain_text() == "cancelled") {
      uint64_t expected = request.id;
      // Clears the target only while it still names this job. If job 5 stops and the target has
      // meanwhile become 6, the exchange fails and the request to stop job 6 survives.
      ctx.cancel_target->compare_exchange_strong(expected, 0);
      return JobCancelled{};
    }
    return fail(result.error().chain_text());
  }

  JobOutput out;
  out.srt_original = job_dir / names.srt_original;
  out.srt_translated = job_dir / names.srt_translated;
  // A subtitle file that cannot be copied fails the whole job, even though the pipeline has
  // finished.
  if (auto copied = copy_subtitles(result->srt_original, out.srt_original); !copied) {
    return fail(copied.error().chain_text());
  }
  if (auto copied = copy_subtitles(result->srt_translated, out.srt_translated); !copied) {
    return fail(copied.error().chain_text());
  }
  out.out_path = output;
  out.suggested_name = names.output;
  out.utterances = result->utterances;
  out.words = result->words;
  out.video_seconds = result->video_seconds;
  uint64_t bytes = fs::file_size(output, ec);
  // On an error file_size() returns the largest possible value, which must not reach the page; the
  // job still succeeds, with a size of 0.
  out.out_bytes = ec ? 0 : bytes;
  out.kept_original = result->kept_original;
  out.overflows = result->overflows;
  out.elapsed_ms = elapsed_ms(started, ctx.now());
  return out;
}

}  // namespace

void run_job(const JobWorkerContext& ctx, const JobRequest& request) {
  (void)emit_event(ctx.app.events, kJobStartEvent, serialize_job_start(request.id));
  set_engine_status(ctx.app.events, *ctx.status, kEngineWorking);
  JobOutcome outcome = run_job_steps(ctx, request);
  (void)emit_event(ctx.app.events, kJobResultEvent, serialize_job_result(request.id, outcome));
  // Comes after the result event, so the outcome has been sent by the time the status turns idle.
  set_engine_status(ctx.app.events, *ctx.status, kEngineIdle);
}

// Requests still queued when the last sender goes away are run first; then receive() comes back
// empty and the loop ends.
void run_job_worker(const JobWorkerContext& ctx, JobReceiver receiver) {
  while (auto request = receiver.receive()) run_job(ctx, *request);
}

void spawn_job_worker(JobWorkerContext context, JobReceiver receiver) {
  struct Start {
    JobWorkerContext context;
    JobReceiver receiver;
  };
  // A thread start function takes a single pointer, so both values travel in one heap block. The
  // new thread owns it if pthread_create() succeeds; otherwise it is deleted here.
  auto* start = new Start{std::move(context), std::move(receiver)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        // Takes over the block, so the context stays alive until run_job_worker() has returned and
        // is then freed.
        std::unique_ptr<Start> s(static_cast<Start*>(arg));
        run_job_worker(s->context, std::move(s->receiver));
        return nullptr;
      },
      start);
  pthread_attr_destroy(&attr);
  // Dropping the receiving end makes the hand-over to this worker fail.
  if (rc != 0) delete start;
}

}  // namespace tovu::desktop::worker
