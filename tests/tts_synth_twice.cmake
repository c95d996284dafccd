# Runs the speech synthesis tool several times on the same tiny model at
# temperature 0 and checks that every run writes the same samples and speaks
# the frames the text's frame limit allows (the tiny model never signals the
# end of speech): twice alike, then on other thread counts and with each
# kernel set (one the processor does not run falls back to the best).
# Arguments: MAKE_MODEL, SYNTH, WORK.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${MAKE_MODEL} ${WORK}/model RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "writing the test model failed")
endif()

function(speak text out expected_frames)
  cmake_parse_arguments(S "" "THREADS;KERNELS" "" ${ARGN})
  if(NOT S_THREADS)
    set(S_THREADS 1)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env TOVU_KERNELS=${S_KERNELS}
            ${SYNTH} --model ${WORK}/model --voice ${WORK}/model/voice_alba.safetensors
            --text "${text}" --out ${out} --temperature 0 --threads ${S_THREADS}
    RESULT_VARIABLE status OUTPUT_VARIABLE printed ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "tts_synth failed: ${errors}")
  endif()
  if(NOT printed MATCHES "frames ${expected_frames}\nsamples [0-9]+\nms per frame [0-9.]+\n")
    message(FATAL_ERROR "unexpected report for '${text}':\n${printed}")
  endif()
endfunction()

# Six words in one chunk: 13 frames a word and 26 more.
speak("Hello there, how are you today?" ${WORK}/first.wav 104)
speak("Hello there, how are you today?" ${WORK}/second.wav 104)
function(expect_same_as_first out what)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/first.wav ${out}
                  RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${what} wrote other samples than the first run at temperature 0")
  endif()
endfunction()
expect_same_as_first(${WORK}/second.wav "a second run")
foreach(kernels portable avx2 avx512)
  foreach(threads 1 3 8)
    set(out ${WORK}/${kernels}_${threads}.wav)
    speak("Hello there, how are you today?" ${out} 104 THREADS ${threads} KERNELS ${kernels})
    expect_same_as_first(${out} "the ${kernels} kernels on ${threads} threads")
  endforeach()
endforeach()
# Markup alone is spoken as ".", one word.
speak("[pause:2s]" ${WORK}/markup.wav 39)
