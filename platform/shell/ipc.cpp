/*
 * Carries a page's call from its JSON text to a bound function and back, and builds the scripts
 * that pages run. A call passes through ParseCallMessage, then Dispatch, and the result goes
 * through EncodeReply; failures along the way are returned as error results whose text becomes the
 * reply's "error". ValidateBindings has to accept the binding list first, because the lookup in
 * Dispatch takes the first exact match and calls its function without testing that there is one.
 * Nothing here keeps state between calls.
 */
#include "platform/shell/ipc.h"

#include <exception>
#include <set>

#include "platform/base/text.h"
#include "platform/shell/bind.h"
#include "platform/shell/page_scripts.h"

namespace vestrel::shell {
namespace {

bool identifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool identifierPart(char c) {
  return identifierStart(c) || (c >= '0' && c <= '9');
}

// Keeps empty parts so that checkName can refuse them: "main..Op" gives "main", "" and "Op", and
// an empty name gives one empty part. The views point into name.
std::vector<std::string_view> splitName(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

Result<void> checkName(std::string_view name) {
  auto fail = [name](std::string_view why) {
    return Fail("binding \"" + std::string(name) + "\": " + std::string(why));
  };
  if (name.empty()) return fail("empty name");
  auto parts = splitName(name);
  for (std::string_view p : parts) {
    if (p.empty() || !identifierStart(p[0])) return fail("each part must be an identifier");
    for (char c : p) {
      if (!identifierPart(c)) return fail("each part must be an identifier");
    }
    // In JavaScript, assigning to "__proto__" on an ordinary object replaces its prototype instead
    // of adding a property.
    if (p == "__proto__") return fail("\"__proto__\" cannot be a part");
  }
  // The loop has refused empty parts, so op[0] exists. A name without a dot is all operation: "Op"
  // passes, "main" does not.
  std::string_view op = parts.back();
  if (op[0] < 'A' || op[0] > 'Z') return fail("the operation must begin with a capital letter");
  if (op == "OnStartup" || op == "OnShutdown") return fail("lifecycle hooks are not callable");
  return {};
}

}  // namespace

std::string ScriptJSON(const nlohmann::json& value) {
  // With ASCII-only output each char is a whole character, so the loop below can replace bytes one
  // by one without splitting a UTF-8 sequence.
  std::string text = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  // These three only occur inside strings, where the escape means the same character.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (std::string_view e = htmlSafeJSONEscape(c); !e.empty()) {
      out += e;
    } else {
      out += c;
    }
  }
  return out;
}

Result<CallMessage> ParseCallMessage(std::string_view text) {
  // Exceptions are turned off here, so malformed text comes back as a discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("call message: not a JSON object");
  CallMessage m;
  auto id = j.find("id");
  if (id == j.end() || !(id->is_number() || id->is_string())) {
    return Fail("call message: no id");
  }
  m.Id = *id;
  auto name = j.find("name");
  if (name == j.end() || !name->is_string()) return Fail("call message: no name");
  m.Name = name->get<std::string>();
  auto args = j.find("args");
  if (args == j.end()) {
    // Only a missing "args" means no arguments; an explicit null is refused like any other value
    // that is not an array.
    m.Args = nlohmann::json::array();
  } else if (args->is_array()) {
    m.Args = std::move(*args);
  } else {
    return Fail("call message: args is not an array");
  }
  return m;
}

std::string EncodeReply(const nlohmann::json& id, const Result<nlohmann::json>& result) {
  nlohmann::json reply = {{"id", id}, {"ok", result.has_value()}};
  if (result) {
    reply["value"] = *result;
  } else {
    reply["error"] = result.error().Message();
  }
  return ScriptJSON(reply);
}

Result<void> ValidateBindings(const std::vector<Binding>& bindings) {
  // The views point into the bindings' own names, which stay put while this runs.
  std::set<std::string_view> names;
  for (const Binding& b : bindings) {
    if (auto ok = checkName(b.Name); !ok) return ok;
    if (!b.Call) return Fail("binding \"" + b.Name + "\": no function");
    if (!names.insert(b.Name).second) return Fail("binding \"" + b.Name + "\": bound twice");
  }
  // "main.App" and "main.App.Op" cannot both be: one path would be a function and a
  // namespace at once.
  for (std::string_view n : names) {
    // Tests each proper prefix that ends at a dot: for "main.App.Op" these are "main" and
    // "main.App".
    for (size_t dot = n.find('.'); dot != std::string_view::npos; dot = n.find('.', dot + 1)) {
      if (names.contains(n.substr(0, dot))) {
        return Fail("binding \"" + std::string(n.substr(0, dot)) + "\": also a namespace of \"" +
                    std::string(n) + "\"");
      }
    }
  }
  return {};
}

// The pointer refers to an element of bindings, so it holds only while that vector lives and is
// not changed.
Result<const Binding*> FindBinding(const std::vector<Binding>& bindings, std::string_view name) {
  for (const Binding& b : bindings) {
    if (b.Name == name) return &b;
  }
  return Fail(std::string(name) + ": no such operation");
}

Result<nlohmann::json> Dispatch(const std::vector<Binding>& bindings, const CallMessage& call) {
  auto b = FindBinding(bindings, call.Name);
  if (!b) return Fail(b.error());
  // Arguments are checked against the declared parameters before the call, so a mismatch is
  // rejected without running the operation.
  if (auto ok = CheckArgs(call.Name, (*b)->Params, call.Args); !ok) return Fail(ok.error());
  try {
    return (*b)->Call(call.Args, call.From);
  } catch (const std::exception& e) {
    return Fail(call.Name + ": " + e.what());
  } catch (...) {
    return Fail(call.Name + ": failed");
  }
}

std::string EventScript(std::string_view name, const std::vector<nlohmann::json>& data) {
  nlohmann::json args = nlohmann::json::array();
  for (const auto& d : data) args.push_back(d);
  // The event's data stays one nested array beside the name: "saved" with 1 and 2 gives ["saved",
  // [1, 2]], and no data gives ["saved", []].
  return PageCallScript("vestrel", "__emit", nlohmann::json::array({std::string(name), args}));
}

std::string RuntimeScriptFor(const std::vector<Binding>& bindings) {
  nlohmann::json names = nlohmann::json::array();
  for (const Binding& b : bindings) names.push_back(b.Name);
  auto values = SharedSlots();
  values.emplace("bindings", std::move(names));
  auto script = FillSlots(EmbeddedScript("js/runtime.js"), values);
  // A script whose slots cannot be filled comes back as an empty string, with no error for the
  // caller.
  return script ? *script : std::string();
}

std::string BridgeScript() {
  auto script = FillSlots(EmbeddedScript("js/ipc.js"), SharedSlots());
  return script ? *script : std::string();
}

}  // namespace vestrel::shell
