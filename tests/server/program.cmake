# The built program run end to end with the real engine; it skips itself while Quellorn is not
# built.
quellorn_add_test(program_test SOURCES program_test.cpp LIBS quellorn_program_test_support
                  TIMEOUT 180)
if(TARGET Quellorn)
  add_dependencies(program_test Quellorn)
endif()
