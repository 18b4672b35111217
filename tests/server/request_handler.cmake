quellorn_add_test(request_handler_test
                  SOURCES request_handler_test.cpp request_handler_parsing_test.cpp
                  LIBS quellorn_server quellorn_test_support)
