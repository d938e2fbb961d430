#pragma once
// What both script inserters share: the shell's start pages get kScriptTags at the start
// of the head, the app's middleware puts them before the end of the head of every other
// page. Both decide on the same HTML test and fold case the same way.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/shell/identity.h"

namespace vestrel::shell {

// Whether s starts with prefix, ASCII letters compared without regard to case.
bool StartsWithFold(std::string_view s, std::string_view prefix);

// Whether an answer with this Content-Type is an HTML document: "text/html" in any case,
// parameters or not, at the very start of the value (" text/html" is not).
bool IsHTML(std::string_view contentType);

// Inserts kScriptTags right after the head start tag; without one, where the parser would
// open the head: after the html start tag, else after the doctype, else at the start.
std::string InsertScriptsAtHeadStart(std::string_view html);
// The same placement for any text.
std::string InsertAtHeadStart(std::string_view html, std::string_view text);

// Offset of the first "</head>" in any ASCII case, or npos.
size_t FindHeadClose(std::string_view html);

}  // namespace vestrel::shell
