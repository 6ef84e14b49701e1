#pragma once

#include <string>

namespace quen::cli {

// The text of --version: the program's version and the libraries it was
// built with, each with the version it reports.
std::string VersionText();

}  // namespace quen::cli
