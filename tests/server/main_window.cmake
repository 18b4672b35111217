# The window's tests drive real widgets on Qt's offscreen platform, so they run without a display.
if(TARGET quellorn_window)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  quellorn_add_test(main_window_test SOURCES main_window_test.cpp
                    LIBS quellorn_window quellorn_test_support Qt6::Test
                    ENVIRONMENT QT_QPA_PLATFORM=offscreen TIMEOUT 120)

  # The window drawn on a virtual X server with the real engine's names: no text cut.
  if(TARGET quellorn_engine)
    quellorn_add_test(window_drawing_test SOURCES window_drawing_test.cpp
                      LIBS quellorn_window quellorn_engine quellorn_temp_folder Qt6::Test
                      LAUNCHER xvfb-run -a -s "-screen 0 1024x768x24" TIMEOUT 120)
    add_dependencies(window_drawing_test quellorn-voice)
    if(QUELLORN_SANITIZE MATCHES address)
      # The X platform's keyboard library copies xcb's names, which end without a NUL, with
      # strndup: sound, yet what AddressSanitizer's strict string checks report.
      set_property(TEST window_drawing_test PROPERTY ENVIRONMENT_MODIFICATION
                   "ASAN_OPTIONS=string_append::strict_string_checks=0")
    endif()
  endif()
endif()
