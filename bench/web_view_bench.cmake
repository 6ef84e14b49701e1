# Benchmark of the hidden web view's start-up cost (bench/web_view_startup.cpp).
if(NOT TARGET web_view_startup)
    find_package(Qt6 REQUIRED COMPONENTS Widgets Network)
    add_executable(web_view_startup ${CMAKE_CURRENT_LIST_DIR}/web_view_startup.cpp)
    target_link_libraries(web_view_startup PRIVATE quen_window Qt6::Widgets Qt6::Network)
endif()
