# The built program under faults (clients that leave or stay silent, a full disk, a kill, no
# threads, huge and meaningless texts); it skips itself while Quellorn is not built, and the
# cases that need root or mount namespaces skip themselves without them.
quellorn_add_test(fault_test SOURCES fault_test.cpp LIBS quellorn_program_test_support
                  TIMEOUT 240)
if(TARGET Quellorn)
  add_dependencies(fault_test Quellorn)
endif()
