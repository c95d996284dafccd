/*
 * Opens a translation session by acquiring the engine, loading the model with it and creating a
 * context from that model, in this order because each step needs the one before. The session then
 * owns all three, and its translate() calls share the one context.
 */
#include "pipeline/llm_translation.h"

#include "llm/context.h"
#include "translate/translate_utterances.h"

namespace tovu::pipeline {
namespace {

class LlmTranslationSession final : public TranslationSession {
 public:
  LlmTranslationSession(std::shared_ptr<const llm::LlmEngineApi> engine, llm::LlmModel model,
                        llm::LlmContext context)
      : engine_(std::move(engine)), model_(std::move(model)), context_(std::move(context)) {}

  Result<Translations> translate(std::string_view target_lang,
                                 const std::vector<std::string>& texts,
                                 ProgressFn& progress) override {
    // Capturing by reference is enough as `forward` is used only during this call. It adds the
    // stage and hands the callback's return value back to the translation.
    auto forward = [&progress](float fraction) { return progress(Stage::Translate, fraction); };
    return translate::translate_utterances(context_, target_lang, texts, forward);
  }

 private:
  // Released in reverse order: the context, the model, then the run's share
  // of the engine.
  std::shared_ptr<const llm::LlmEngineApi> engine_;
  llm::LlmModel model_;
  llm::LlmContext context_;
};

}  // namespace

Result<std::unique_ptr<TranslationSession>> LlmTranslationEngine::open(
    const std::filesystem::path& engine_dir, const std::filesystem::path& model,
    int32_t gpu_layers) {
  TOVU_ASSIGN(auto engine, llm::acquire_llm_engine(engine_dir));
  TOVU_ASSIGN(llm::LlmModel loaded, llm::load_llm_model(engine, model, gpu_layers));
  TOVU_ASSIGN(llm::LlmContext context, llm::create_llm_context(loaded));
  // The context was created from `loaded` before the model moves into the session, so it must not
  // depend on the address of that local object.
  return std::unique_ptr<TranslationSession>(
      new LlmTranslationSession(std::move(engine), std::move(loaded), std::move(context)));
}

}  // namespace tovu::pipeline
