// The module's outer shell: the interpreter-version rule of its entry point
// and the directory of its file (handed to the rasterizer for its shaders).
#pragma once

#include <string>

// The directory of the module file, set when the module is initialised.
extern std::string module_directory;

// True when `runtime_version` (the interpreter's version string) belongs to
// the `compiled_version` minor series: it starts with it and the next
// character is not a decimal digit ("3.11.4" yes, "3.110" no).
bool python_version_accepted(const char* compiled_version, const char* runtime_version);

// The parent of `path` under the platform's path rules: the last component
// and the separators directly before it are removed, a root is never
// shortened, and a bare file name gives "". With `windows_rules` both '\' and
// '/' separate and drive letters and UNC shares count as roots.
std::string parent_directory(const std::string& path, bool windows_rules);
