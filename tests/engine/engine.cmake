# The engine object through ITextToSpeech, with real voice workers and FFmpeg's ffprobe as judge.
quellorn_add_test(engine_test
  SOURCES text_to_speech_engine_test.cpp
  LIBS quellorn_engine
  LABELS tsan
  TIMEOUT 600)
add_dependencies(engine_test quellorn-voice)
