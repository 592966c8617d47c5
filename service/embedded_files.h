#pragma once
// Files compiled into the program at build time (the web interface and its fonts), so that the
// service needs nothing beside the executable.

#include <span>
#include <string_view>

namespace murmel {

struct EmbeddedFile {
  std::string_view path;   // the URL path it is served under, e.g. "/app.js"
  std::string_view bytes;  // the file's bytes, unchanged
};

// Every embedded file, in the order they were listed to the build.
std::span<const EmbeddedFile> embedded_files();

}  // namespace murmel
