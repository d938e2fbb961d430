/*
 * Keeps header fields in the order their names first arrived, with one entry per name and that
 * name's values in a list. The mutators go through a linear, case-insensitive find, so a name
 * keeps the spelling it was first added with. Add and Set check name and value before touching
 * anything, and false means the map is unchanged. A field may also be present with no values,
 * which lookups can tell from an absent one.
 */
#include "platform/http/header_map.h"

#include <algorithm>

#include "platform/base/text.h"

namespace vestrel::http {
namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds ASCII upper case to lower: 'A' (0x41) becomes 'a' (0x61).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool hasLineBreakOrNul(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; without it the literal would end there.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

bool HeaderMap::IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(c); });
}

bool HeaderMap::ValidName(std::string_view name) {
  return !name.empty() && !hasLineBreakOrNul(name) && name.find(':') == std::string_view::npos;
}

bool HeaderMap::ValidValue(std::string_view value) {
  return !hasLineBreakOrNul(value);
}

bool HeaderMap::EqualFold(std::string_view a, std::string_view b) {
  return equalFold(a, b);
}

const HeaderMap::Field* HeaderMap::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.name, name)) return &f;
  return nullptr;
}

HeaderMap::Field* HeaderMap::find(std::string_view name) {
  for (auto& f : fields_)
    if (EqualFold(f.name, name)) return &f;
  return nullptr;
}

bool HeaderMap::Add(std::string_view name, std::string_view value) {
  if (!ValidName(name) || !ValidValue(value)) return false;
  if (Field* f = find(name)) {
    f->values.emplace_back(value);
  } else {
    fields_.push_back(Field{std::string(name), {std::string(value)}});
  }
  return true;
}

bool HeaderMap::Set(std::string_view name, std::string_view value) {
  if (!ValidName(name) || !ValidValue(value)) return false;
  if (Field* f = find(name)) {
    // Drops all earlier values but keeps the field's place and spelling.
    f->values.assign(1, std::string(value));
  } else {
    fields_.push_back(Field{std::string(name), {std::string(value)}});
  }
  return true;
}

void HeaderMap::SetPresentEmpty(std::string_view name) {
  if (!ValidName(name)) return;
  if (Field* f = find(name)) {
    f->values.clear();
  } else {
    fields_.push_back(Field{std::string(name), {}});
  }
}

void HeaderMap::AddAll(const HeaderMap& from) {
  for (const auto& field : from) {
    if (field.values.empty()) {
      // An empty field must not wipe values already held here, as SetPresentEmpty clears them.
      if (!Has(field.name)) SetPresentEmpty(field.name);
      continue;
    }
    for (const auto& v : field.values) Add(field.name, v);
  }
}

void HeaderMap::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.name, name); }),
                fields_.end());
}

// Gives the first value only; absent and present-but-empty both yield an empty view.
std::string_view HeaderMap::Get(std::string_view name) const {
  const Field* f = find(name);
  if (!f || f->values.empty()) return {};
  return f->values.front();
}

// Null means absent, an empty vector present without values. The pointer reaches into the map, so
// changing the map can invalidate it.
const std::vector<std::string>* HeaderMap::Values(std::string_view name) const {
  const Field* f = find(name);
  return f ? &f->values : nullptr;
}

}  // namespace vestrel::http
