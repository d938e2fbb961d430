#pragma once
// The window always uses the light appearance: a theme's dark variant ("Adwaita:dark" in
// GTK_THEME) or a theme named as the dark one ("Adwaita-dark") gives way to the light one.

#include <string>
#include <string_view>

namespace vestrel::shell::gtk {

inline std::string LightTheme(std::string_view theme) {
  size_t colon = theme.find(':');
  std::string_view name = theme.substr(0, colon);
  std::string_view variant = colon == std::string_view::npos ? "" : theme.substr(colon);
  if (variant == ":dark") variant = "";
  if (name.size() > 5 && name.ends_with("-dark")) name.remove_suffix(5);
  return std::string(name) + std::string(variant);
}

}  // namespace vestrel::shell::gtk
