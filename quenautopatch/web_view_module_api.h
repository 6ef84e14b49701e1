#pragma once

// The C entry points of libquen_webview.so, the separately built module that
// holds everything of Qt WebEngine. The launcher opens it with QLibrary only
// when a start page is to be loaded, so that neither the engine's memory nor
// its start-up is paid before the window shows, and so that a machine without
// WebEngine still runs the launcher.

extern "C" {

// Bumped whenever the entry points below change their meaning.
inline constexpr int kQuenWebViewApiVersion = 1;

// int quen_webview_api_version(void)
using QuenWebViewApiVersionFn = int (*)();
inline constexpr const char* kQuenWebViewApiVersionSymbol = "quen_webview_api_version";

// void* quen_webview_start(const char* url_utf8)
// Creates a hidden, parentless page in an off-the-record profile and starts
// loading `url_utf8` in it. Returns the page's handle, or null when the web
// engine cannot run in this process (see the module for the reasons). Must be
// called on the GUI thread while the QApplication lives.
using QuenWebViewStartFn = void* (*)(const char* url_utf8);
inline constexpr const char* kQuenWebViewStartSymbol = "quen_webview_start";

// void quen_webview_stop(void* handle)
// Destroys the page and its profile. Accepts null.
using QuenWebViewStopFn = void (*)(void* handle);
inline constexpr const char* kQuenWebViewStopSymbol = "quen_webview_stop";
}
