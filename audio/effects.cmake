# vesk_audio_effects: the voice activity, APM and voice isolation effects and
# their pipeline inserts, on vesk_audio, the APM binding, the voice detector
# and the speech enhancer.
add_library(vesk_audio_effects STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/audio/vad.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/audio/apm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/audio/voice_isolation.cpp
)
target_link_libraries(vesk_audio_effects PUBLIC vesk_audio vesk_apm_binding vesk_voice_detector
                                                vesk_speech_enhancement)

ravo_add_test(vesk_audio_effects_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/audio/vad_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/src/audio/apm_test.cpp
  LIBS vesk_audio_effects vesk_speech_testing)

# The encoder with a voice activity effect in its pipeline.
ravo_add_test(vesk_audio_vad_encoder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/audio/vad_encoder_test.cpp
  LIBS vesk_audio_effects vesk_speech_testing)

# The voice isolation effect on the stored model; speech in noise for its SNR.
ravo_add_test(vesk_audio_voice_isolation_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/audio/voice_isolation_test.cpp
  LIBS vesk_audio_effects vesk_speech_testing vesk_speech_enhancement_testing)
