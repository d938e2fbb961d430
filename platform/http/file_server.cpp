/*
 * Serves the files of a tree over HTTP and labels each answer with a content type. FileServer
 * refuses other methods, turns the request path into a tree name, reads it and sets the head
 * before it writes the body. ContentTypeFor picks the type from the extension and samples the
 * content when the table has no match.
 */
#include "platform/http/file_server.h"

#include <array>
#include <string>
#include <utility>

#include "platform/base/text.h"
#include "platform/http/status.h"

namespace vestrel::http {
namespace {

// Extensions are written in lower case with their dot, since ContentTypeFor lowers the extension
// before comparing. The array size must grow with a new entry.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".webmanifest", "application/manifest+json"},
}};

bool looksLikeText(std::string_view content) {
  // Bytes from 0x80 up pass, so UTF-8 counts as text, and so does empty content.
  for (unsigned char c : content.substr(0, 512))
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name, std::string_view content) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == name.npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  // A leading dot names a hidden file (".gitkeep"), not an extension.
  if (dot != base.npos && dot > 0) {
    // Only the last dot counts: "app.min.JS" is looked up as ".js".
    const std::string ext = asciiLower(base.substr(dot));
    for (const auto& [e, type] : kTypes)
      if (e == ext) return type;
  }
  return looksLikeText(content) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

Handler FileServer(EmbeddedTree tree) {
  return [tree = std::move(tree)](ResponseWriter& w, Request& r) {
    if (r.Method != "GET" && r.Method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      WriteError(w, "405 method not allowed", 405);
      return;
    }
    std::string_view path = r.Target.Path;
    // Tree names carry no leading slash; "/" itself leaves nothing and is read as ".".
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    auto data = tree.ReadFile(path.empty() ? "." : path);
    if (!data) {
      NotFound(w);
      return;
    }
    HeaderMap& h = w.Header();
    h.Set("Content-Type", ContentTypeFor(path, *data));
    h.Set("Content-Length", std::to_string(data->size()));
    w.WriteHeader(200);
    // HEAD keeps the Content-Length of the full file but gets no body.
    if (r.Method != "HEAD" && !data->empty()) (void)w.Write(*data);
  };
}

}  // namespace vestrel::http
