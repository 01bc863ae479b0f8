# The web view in a real window (WebViewTest.cpp), under an Xvfb of its own.
add_test(NAME Platform.WebViewInAWindow
    COMMAND bash "${ORVEK_TESTS_SOURCE_DIR}/Support/with-xvfb.sh" env ORVEK_WEBVIEW_DISPLAY=1
            "$<TARGET_FILE:orvek_tests_platform>" "--gtest_filter=WebView.*")
set_tests_properties(Platform.WebViewInAWindow PROPERTIES TIMEOUT 300)
