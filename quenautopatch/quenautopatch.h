#pragma once

// The application: one modal launcher window, and the end of the process when
// it ends.
class CQuenAutoPatchApp {
public:
    CQuenAutoPatchApp();

    // Runs the launcher window modally, then ends the process at once, also
    // when a worker is still in the middle of a run: a download or an
    // extraction stops part-way, and the local version file stays as it was.
    [[noreturn]] void InitInstance(int& argc, char** argv);
};

extern CQuenAutoPatchApp theApp;
