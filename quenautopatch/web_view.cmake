# The hidden web view (control 1010). Included by quenautopatch/CMakeLists.txt;
# adds its sources to the target `quen_window`.
#
# The window itself never links Qt WebEngine. The engine lives in the module
# libquen_webview.so, which CExplorer1 opens at run time from the executable's
# folder (or from the build tree), so that the launcher runs, lighter and
# faster to open, where WebEngine is missing or switched off.
target_sources(quen_window PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/web_view.h
    ${CMAKE_CURRENT_LIST_DIR}/web_view.cpp
    ${CMAKE_CURRENT_LIST_DIR}/web_view_module_api.h
)

if(QUEN_BUILD_WEBVIEW)
    find_package(Qt6 REQUIRED COMPONENTS WebEngineCore)
    add_library(quen_webview MODULE ${CMAKE_CURRENT_LIST_DIR}/web_view_module.cpp)
    target_include_directories(quen_webview PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_link_libraries(quen_webview PRIVATE Qt6::WebEngineCore)
    set_target_properties(quen_webview PROPERTIES
        PREFIX "lib"
        OUTPUT_NAME quen_webview
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
    )
    # Whatever links the window gets the module built with it.
    add_dependencies(quen_window quen_webview)
    target_compile_definitions(quen_window PRIVATE
        QUEN_WITH_WEBVIEW=1
        QUEN_WEBVIEW_BUILD_DIR="$<TARGET_FILE_DIR:quen_webview>"
        QUEN_BUILD_TREE="${CMAKE_BINARY_DIR}"
    )
    # Installed beside the launcher, where it is looked for first.
    install(TARGETS quen_webview LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
    target_compile_definitions(quen_window PRIVATE QUEN_WITH_WEBVIEW=0)
endif()

# Its benchmark, beside the others when the bench folder builds it.
if(QUEN_BUILD_BENCH AND EXISTS ${PROJECT_SOURCE_DIR}/bench/web_view_bench.cmake)
    include(${PROJECT_SOURCE_DIR}/bench/web_view_bench.cmake)
endif()
