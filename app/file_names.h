#pragma once

// Path helpers of the output files (reports and idXML). Header-only: the idXML writer, which is
// compiled apart from the rest of the driver, uses them too.

#include <cstddef>
#include <string>
#include <string_view>

// Start of the last path component: just after the last '/', 0 when there is none.
inline std::size_t LastComponentStart(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// Position of the '.' that starts the extension of the last path component, or npos when it has
// none. A dot that leads the component (".report") names a hidden file and starts no extension;
// a dot inside a folder name ("out.d/report") is no extension either.
inline std::size_t ExtensionDot(std::string_view path) {
  const std::size_t start = LastComponentStart(path);
  const std::size_t dot = path.rfind('.');
  return dot == std::string_view::npos || dot <= start ? std::string_view::npos : dot;
}

// The last path component without its extension: "data.old/spectra.mgf" gives "spectra".
inline std::string BaseNameWithoutExtension(std::string_view path) {
  const std::size_t start = LastComponentStart(path);
  const std::size_t dot = ExtensionDot(path);
  return std::string(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
}

// folder/name; an empty folder is the current directory (never the filesystem root).
inline std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') {
    path += '/';
  }
  path += name;
  return path;
}
