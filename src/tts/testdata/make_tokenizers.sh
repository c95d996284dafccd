#!/bin/sh
# Writes the tiny tokenizer models the tokenizer tests read, from corpus.txt,
# with Debian's spm_train (package sentencepiece). The output is the same on
# every run.
set -eu
cd "$(dirname "$0")"
common="--input=corpus.txt --model_type=unigram \
  --normalization_rule_name=identity --remove_extra_whitespaces=false \
  --hard_vocab_limit=false --num_threads=1 --minloglevel=2"
# With byte pieces for the characters no other piece covers.
spm_train $common --model_prefix=tiny_bytes --vocab_size=340 --character_coverage=1.0 --byte_fallback=true
# Without byte pieces: uncovered characters become the unknown piece.
spm_train $common --model_prefix=tiny_plain --vocab_size=60 --character_coverage=0.98
rm -f tiny_bytes.vocab tiny_plain.vocab
