# The window and the program, the only parts of the server that need Qt.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

add_library(quellorn_window main_window.cpp main_window.h message_boxes.cpp message_boxes.h qt_text.h
            up_down.cpp up_down.h)
set_target_properties(quellorn_window PROPERTIES AUTOMOC ON)
target_link_libraries(quellorn_window PUBLIC quellorn_server Qt6::Widgets)

add_executable(Quellorn main.cpp)
target_link_libraries(Quellorn PRIVATE quellorn_window quellorn_engine prometheus-cpp::pull)
# The engine speaks through worker programs that lie beside the server.
add_dependencies(Quellorn quellorn-voice)
