#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovu::llm::testdata {

// Tiny llama-architecture GGUF models for tests and benchmarks: width 32,
// 2 blocks, 4 heads, a SentencePiece-style vocabulary of the special tokens,
// the 256 byte tokens and a few words.

// Random weights throughout (from `seed`).
void write_tiny_random_model(const std::filesystem::path& path, uint32_t seed);

// Every block weight is zero and the embeddings are one-hot, so the output
// layer alone picks the next token from the current one:
//   "Answer:" -> " ¡Hola" -> " mundo" -> "!" -> end,
//   "Broken"  -> the lone byte 0xC3 -> end,
//   "x"       -> "x" again, forever;
// every other token is followed by the end of generation. Without `add_bos`
// the tokenizer adds no start token, so an empty prompt has no tokens.
void write_tiny_scripted_model(const std::filesystem::path& path, bool add_bos = true);

// Answers every prompt with the same text. Each of `pieces` becomes one
// vocabulary token, the token after any other token is the first piece, each
// piece is followed by the next and the last by the end of generation. Pieces
// must differ from each other; one of two or more characters that the tiny
// vocabulary lacks is never produced by tokenizing a prompt, so no prompt
// steps into the middle of the answer.
// With `sampled_detour`, sampling at any temperature above zero almost surely
// answers with one of 52 single letters instead (and ends there), while greedy
// decoding keeps to the pieces.
void write_tiny_answer_model(const std::filesystem::path& path,
                             const std::vector<std::string>& pieces, bool sampled_detour = false);

// Answers every prompt with `piece` over and over, never ending generation.
void write_tiny_endless_model(const std::filesystem::path& path, const std::string& piece);

// A prompt that ends in "Answer:" and the scripted model's answer to it.
inline constexpr std::string_view kScriptedPrompt = "Question: greet the world. Answer:";
inline constexpr std::string_view kScriptedAnswer = " \xC2\xA1Hola mundo!";

}  // namespace tovu::llm::testdata
