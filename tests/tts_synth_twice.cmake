# Runs the speech synthesis tool twice on the same tiny model at temperature 0
# and checks that both runs write the same samples and speak the frames the
# text's frame limit allows (the tiny model never signals the end of speech).
# Arguments: MAKE_MODEL, SYNTH, WORK.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${MAKE_MODEL} ${WORK}/model RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "writing the test model failed")
endif()

function(speak text out expected_frames)
  execute_process(
    COMMAND ${SYNTH} --model ${WORK}/model --voice ${WORK}/model/voice_alba.safetensors
            --text "${text}" --out ${out} --temperature 0 --threads 1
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
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/first.wav ${WORK}/second.wav
                RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "two runs at temperature 0 wrote different samples")
endif()
# Markup alone is spoken as ".", one word.
speak("[pause:2s]" ${WORK}/markup.wav 39)
