/*
 * Checks a call's JSON arguments against a list of parameter types, converting nothing and keeping
 * no state. CheckArgs tests shape, then count, then each position, and returns at the first
 * failure. The message pairs the wanted type from expected with the actual one from DescribeJSON.
 */
#include "platform/shell/bind.h"

namespace vestrel::shell {
namespace {

std::string_view expected(ParamType t) {
  switch (t) {
    case ParamType::String:
      return "a string";
    case ParamType::Integer:
      return "an integer";
    case ParamType::Number:
      return "a number";
    case ParamType::Boolean:
      return "a boolean";
    case ParamType::Object:
      return "an object";
    case ParamType::Array:
      return "an array";
    case ParamType::Any:
      return "any value";
  }
  return "?";
}

bool matches(ParamType t, const nlohmann::json& v) {
  switch (t) {
    case ParamType::String:
      return v.is_string();
    // JSON.stringify writes integral numbers without a fraction, so a fraction or exponent
    // here means the page passed something that is not an integer.
    case ParamType::Integer:
      // Holds for signed and unsigned storage alike; 3.0 parses as a float and is refused, as is
      // an integer too large for 64 bits.
      return v.is_number_integer();
    case ParamType::Number:
      // Integers pass too, so 3 and 3.5 are both accepted.
      return v.is_number();
    case ParamType::Boolean:
      return v.is_boolean();
    case ParamType::Object:
      return v.is_object();
    case ParamType::Array:
      return v.is_array();
    case ParamType::Any:
      // Null gets through only here; the other types refuse it.
      return true;
  }
  return false;
}

std::string plural(size_t n) {
  return std::to_string(n) + (n == 1 ? " argument" : " arguments");
}

}  // namespace

std::string_view DescribeJSON(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "an integer";
    case nlohmann::json::value_t::number_float:
      return "a number";
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::array:
      return "an array";
    default:
      return "an unknown value";
  }
}

Result<void> CheckArgs(std::string_view name, const std::vector<ParamType>& params,
                       const nlohmann::json& args) {
  std::string prefix = std::string(name) + ": ";
  // Must come before the count: size() is 0 for null, which would otherwise pass as an empty list.
  if (!args.is_array()) return Fail(prefix + "arguments must be an array");
  // An exact match keeps args[i] below in range, since the const operator[] does not check bounds.
  if (args.size() != params.size()) {
    return Fail(prefix + "expects " + plural(params.size()) + ", got " +
                std::to_string(args.size()));
  }
  for (size_t i = 0; i < params.size(); ++i) {
    if (!matches(params[i], args[i])) {
      // Positions count from one: [5] for a single String gives "argument 1: expected a string,
      // got an integer".
      return Fail(prefix + "argument " + std::to_string(i + 1) + ": expected " +
                  std::string(expected(params[i])) + ", got " + std::string(DescribeJSON(args[i])));
    }
  }
  return {};
}

}  // namespace vestrel::shell
