# The window's tests drive real widgets on Qt's offscreen platform, so they run without a display.
if(TARGET quellorn_window)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  quellorn_add_test(main_window_test SOURCES main_window_test.cpp
                    LIBS quellorn_window quellorn_test_support Qt6::Test
                    ENVIRONMENT QT_QPA_PLATFORM=offscreen TIMEOUT 120)
endif()
