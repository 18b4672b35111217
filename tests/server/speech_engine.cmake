quellorn_add_test(speech_engine_test SOURCES speech_engine_test.cpp
                  LIBS quellorn_server quellorn_test_support)
