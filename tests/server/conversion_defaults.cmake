quellorn_add_test(conversion_defaults_test SOURCES conversion_defaults_test.cpp
                  LIBS quellorn_server LABELS tsan)
