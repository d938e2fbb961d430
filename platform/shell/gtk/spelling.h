#pragma once
// The spelling dictionaries load when a field of ours that takes text first gets focus.

#include <string>
#include <vector>

#include <webkit2/webkit2.h>

namespace vestrel::shell::gtk {

// The words the user adds to the dictionary are kept in $XDG_DATA_HOME/<app id>/spelling
// (without an id, where the library keeps them itself). Before any thread starts: it sets
// the spelling library's environment.
void KeepLearnedWords(const std::string& appID);
void InstallSpelling(WebKitWebView* view, WebKitUserContentManager* manager,
                     std::vector<std::string> languages);

}  // namespace vestrel::shell::gtk
