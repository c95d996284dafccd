#!/usr/bin/env bash
# Sets up and builds like scripts/test.sh, makes a short English video and tiny
# generated models, and dubs the video into Spanish through the console server
# driven by an MCP client, as an assistant would. Everything it makes is left in
# demo-output/: the input, the dubbed copy, both subtitle files and the models.
#
# With --desktop it opens the desktop window instead, ready to dub the video:
# the models are installed where the window looks for its downloads, in a
# private per-user folder under demo-output/, so a user's own settings and
# models are untouched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
desktop=false
case "${1:-}" in
  "") ;;
  --desktop) desktop=true ;;
  *) echo "usage: $0 [--desktop]" >&2; exit 2 ;;
esac
build=$("$root/scripts/build.sh")
out="$root/demo-output"
models="$out/models"

# A fresh folder each time, so every file in it comes from this run.
rm -rf "$out"
mkdir -p "$out"
echo "demo: making the input video and the models in $out"

# English speech under a generated picture, over a soft plucked-chord loop that
# stands in for music. Each sentence is spoken on its own, a second of silence
# after it: lines are told apart by pauses of 0.6 s or more, and flite's pauses
# between sentences are shorter, so one flow of speech would be one line.
sentences=("Hello everyone." "Thank you for watching this short demo." "See you next time.")
parts=() graph="" joined=""
for i in "${!sentences[@]}"; do
  flite -voice slt -t "${sentences[$i]}" -o "$out/sentence$i.wav"
  parts+=(-i "$out/sentence$i.wav")
  graph+="[$i:a]apad=pad_dur=1[s$i];"
  joined+="[s$i]"
done
ffmpeg -loglevel error -y "${parts[@]}" \
  -filter_complex "${graph}${joined}concat=n=${#sentences[@]}:v=0:a=1" "$out/speech.wav"
rm "$out"/sentence*.wav
ffmpeg -loglevel error -y \
  -f lavfi -i "testsrc2=size=320x240:rate=25" \
  -i "$out/speech.wav" \
  -f lavfi -i "aevalsrc='0.05*exp(-4*mod(t,0.5))*(sin(2*PI*220*t)+sin(2*PI*277.2*t)+sin(2*PI*329.6*t))':s=44100" \
  -filter_complex "[1:a]aresample=44100,adelay=700|700,apad=pad_dur=1[voice];[voice][2:a]amix=inputs=2:duration=first:normalize=0[a]" \
  -map 0:v -map "[a]" -shortest -c:v libx264 -pix_fmt yuv420p -c:a aac "$out/demo.mp4"
rm "$out/speech.wav"

if $desktop; then
  # The window's per-user folders: local data (with the models folder) and
  # roaming configuration.
  user="$out/user"
  mkdir -p "$user/roaming/com.quillmere.tovu"
  "$root/scripts/demo_models.sh" "$build" "$user/local/com.quillmere.tovu/models"
  # Nothing of the demo is sent anywhere.
  touch "$user/roaming/com.quillmere.tovu/no_analytics.txt"
  unset TOVU_FFMPEG TOVU_PARAKEET_DLL TOVU_PARAKEET_MODEL TOVU_LLM_DIR TOVU_LLM_MODEL \
    TOVU_STEMS_MODEL TOVU_TTS_ROOT
  export LOCALAPPDATA="$user/local" APPDATA="$user/roaming"
  echo "demo: opening the window; drop $out/demo.mp4 into it to dub it into Spanish"
  exec "$build/apps/desktop/tovu_desktop_app"
fi

"$root/scripts/demo_models.sh" "$build" "$models"
export TOVU_PARAKEET_DLL="$build/engines/parakeet/libparakeet.so"
export TOVU_PARAKEET_MODEL="$models/nemotron-3.5-asr-streaming-0.6b-q8_0.gguf"
export TOVU_LLM_DIR="$build/runtimes/llama"
export TOVU_LLM_MODEL="$models/gemma-4-E2B-it-Q4_K_M.gguf"
export TOVU_STEMS_MODEL="$models/htdemucs_fp16weights.onnx"
export TOVU_TTS_ROOT="$models/tts"

echo "demo: dubbing $out/demo.mp4 into Spanish through $build/apps/tovu-mcp"
exec node "$root/scripts/demo_client.cjs" "$root/third_party/runtimes" \
  "$build/apps/tovu-mcp" "$out/demo.mp4" es
