# Tests of the hidden web view. Included by tests/quenautopatch/CMakeLists.txt.
find_package(Qt6 REQUIRED COMPONENTS Test Network)

add_executable(web_view_test ${CMAKE_CURRENT_LIST_DIR}/web_view_test.cpp)
target_link_libraries(web_view_test PRIVATE quen_window quen_test_support Qt6::Test Qt6::Network)
target_compile_definitions(web_view_test PRIVATE
    QUEN_TEST_SOURCE_DIR="${CMAKE_CURRENT_LIST_DIR}"
    QUEN_WITH_WEBVIEW=$<BOOL:${QUEN_BUILD_WEBVIEW}>
)
# Chromium runs as root here only with its sandbox off; the tests say so, the
# launcher never does. (The test's main() picks the offscreen platform unless
# QT_QPA_PLATFORM says otherwise.)
gtest_discover_tests(web_view_test
    PROPERTIES ENVIRONMENT "QTWEBENGINE_DISABLE_SANDBOX=1"
    DISCOVERY_TIMEOUT 60
)
