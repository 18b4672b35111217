# The window, the lexicon reader and the program, the only parts of the server that need Qt.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

# The operator's pronunciation lexicons, read with Qt's XML reader (the server's own files: no
# parser of the voice workers' is needed for them).
add_library(quellorn_lexicon_files lexicon_files.cpp lexicon_files.h)
target_link_libraries(quellorn_lexicon_files PUBLIC quellorn_common quellorn_engine_synthesis
                      PRIVATE quellorn_ini Qt6::Core)

add_library(quellorn_window main_window.cpp main_window.h message_boxes.cpp message_boxes.h qt_text.h
            up_down.cpp up_down.h)
set_target_properties(quellorn_window PROPERTIES AUTOMOC ON)
target_link_libraries(quellorn_window PUBLIC quellorn_server Qt6::Widgets)

add_executable(Quellorn main.cpp)
target_link_libraries(Quellorn PRIVATE quellorn_window quellorn_engine quellorn_lexicon_files
                      prometheus-cpp::core)
# The engine speaks through worker programs that lie beside the server.
add_dependencies(Quellorn quellorn-voice)
