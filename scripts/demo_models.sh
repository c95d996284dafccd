#!/usr/bin/env bash
# Writes the demo's tiny generated models into MODELS_DIR under the names the
# programs download them by, so that a models folder made by this script looks
# like one filled by the window's download: usage: demo_models.sh BUILD MODELS_DIR
#
# They are not trained networks: separation by fixed gains, a translation model
# that answers every line with the same Spanish text, and a Spanish speech
# network with random weights, so the new voice is not speech.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
models=$2
mkdir -p "$models/tts"

cp "$root/src/stems/testdata/gains4.onnx" "$models/htdemucs_fp16weights.onnx"
"$build/tests/write_answer_model" "$models/gemma-4-E2B-it-Q4_K_M.gguf" \
  " Hola" " a todos," " gracias" " por ver" " esta breve" " demostración."
# The Spanish folder holds the shared voice and its own built-in one.
for voice in alba lola; do
  "$build/src/tts/model/testing/tovu_make_test_model" "$models/tts/spanish_24l" \
    --size tiny --voice "$voice" >/dev/null
done
# The recogniser takes a file in place of its model folder: its first line
# names the folder (pocketsphinx's US English model).
echo /usr/share/pocketsphinx/model/en-us >"$models/nemotron-3.5-asr-streaming-0.6b-q8_0.gguf"
