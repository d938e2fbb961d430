#pragma once
// A header map as HTTP sees one: names compared without regard to ASCII case, several
// values per name, order of first appearance kept. A field keeps the spelling its name had
// when it first entered the map: a proxy passes "x-test" on as "x-test", as browsers and
// other proxies do, and a later Add or Set under another spelling ("X-Test") changes the
// values only. Whoever wants a field written in its own spelling Dels it first. Names or
// values holding CR, LF or NUL are refused, so nothing stored here can split a header
// line.

#include <string>
#include <string_view>
#include <vector>

namespace vestrel::http {

class HeaderMap {
 public:
  struct Field {
    std::string name;  // as first written
    std::vector<std::string> values;
  };

  static bool ValidName(std::string_view name);
  // Whether s is an HTTP token (a method, or a field name as HTTP/1 writes one): not
  // empty, letters, digits and !#$%&'*+-.^_`|~ only.
  static bool IsToken(std::string_view s);
  static bool ValidValue(std::string_view value);
  static bool EqualFold(std::string_view a, std::string_view b);

  // Appends a value (a new field takes name's spelling); false (and no change) when the
  // name or value is refused.
  bool Add(std::string_view name, std::string_view value);
  // Replaces all values of name with one value, keeping the field's spelling when it is
  // there already; false (and no change) when refused.
  bool Set(std::string_view name, std::string_view value);
  // Keeps the name present with no values: it is sent as nothing, but it tells the
  // reader that the name was dealt with (a proxy then adds no value of its own).
  void SetPresentEmpty(std::string_view name);
  void Del(std::string_view name);
  // Adds every value of from after this map's own; a name from keeps present without
  // values stays so here, unless this map has values for it already.
  void AddAll(const HeaderMap& from);
  void Clear() { fields_.clear(); }

  // First value of name, or empty.
  std::string_view Get(std::string_view name) const;
  // All values of name, or nullptr when the name is absent.
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return find(name) != nullptr; }

  bool Empty() const { return fields_.empty(); }
  size_t Size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  const Field* find(std::string_view name) const;
  Field* find(std::string_view name);

  std::vector<Field> fields_;
};

}  // namespace vestrel::http
