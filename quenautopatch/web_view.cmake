# The hidden web view (control 1010). Included by quenautopatch/CMakeLists.txt;
# adds its sources to the target `quen_window`.
target_sources(quen_window PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/web_view.h
    ${CMAKE_CURRENT_LIST_DIR}/web_view.cpp
)
