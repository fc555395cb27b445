#include "module_entry.h"

#include <cstring>

std::string module_directory;

bool python_version_accepted(const char* compiled_version, const char* runtime_version) {
  const std::size_t len = std::strlen(compiled_version);
  if (std::strncmp(runtime_version, compiled_version, len) != 0) return false;
  const char next = runtime_version[len];
  return !(next >= '0' && next <= '9');
}

namespace {

// Length of the root part of `path`: leading separators on POSIX; on Windows
// a drive ("C:" plus one separator) or a UNC share ("\\server\share\").
std::size_t root_length(const std::string& path, bool windows, bool (*is_sep)(char)) {
  std::size_t i = 0;
  if (windows) {
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
      i = 2;
      if (i < path.size() && is_sep(path[i])) ++i;
      return i;
    }
    if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
      i = 2;
      for (int part = 0; part < 2 && i < path.size(); ++part) {
        while (i < path.size() && !is_sep(path[i])) ++i;
        if (i < path.size()) ++i;
      }
      return i;
    }
  }
  while (i < path.size() && is_sep(path[i])) ++i;
  return i;
}

}  // namespace

std::string parent_directory(const std::string& path, bool windows_rules) {
  bool (*is_sep)(char) = windows_rules ? +[](char c) { return c == '/' || c == '\\'; }
                                       : +[](char c) { return c == '/'; };
  const std::size_t root = root_length(path, windows_rules, is_sep);
  if (root >= path.size()) return path;  // only a root (or empty)
  std::size_t end = path.size();
  while (end > root && !is_sep(path[end - 1])) --end;  // drop the last component
  while (end > root && is_sep(path[end - 1])) --end;   // and the separators before it
  return path.substr(0, end);
}
