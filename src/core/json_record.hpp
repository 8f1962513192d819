// Encoding and lenient decoding of records and values, driven by field tables
// (fields.hpp). Include this only in .cpp files: it brings in the JSON library.
//
// Each Codec both builds a tree (encode, for files and values that are worked
// on) and writes compact text straight out (emit, for answers and events); the
// two give the same text.
//
// Decoding rules, the same for every record:
//   - object keys match field keys exactly first, else without regard to ASCII case;
//   - unknown keys are ignored; missing keys leave the field as it was (defaults);
//   - null leaves plain values and records unchanged, empties lists, gives 0 for
//     ID and FlexInt and nullopt for optionals;
//   - a value of the wrong kind is an error naming the field path; decoding goes on
//     with the other fields and the first error is returned.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/fields.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/numbers.hpp"

namespace bw {

// Collects the first decoding error and the path of the value being decoded.
class DecodeContext {
 public:
  void push(std::string_view key);
  void pushIndex(std::size_t index);
  void pop();
  void typeError(const Json& got, std::string_view want);
  void valueError(std::string_view detail);
  bool failed() const { return error_.has_value(); }
  Result<void> result() const;

 private:
  std::vector<std::size_t> marks_;
  std::string path_;
  std::optional<Error> error_;
};

std::string_view jsonKindName(const Json& value);
bool keyMatchesExactly(std::string_view a, std::string_view b);
bool keyMatchesFolded(std::string_view a, std::string_view b);

// Lenient text-to-number rules shared by ID and FlexInt: nullopt means "not a number".
std::optional<std::int64_t> parseIdText(std::string_view text);
std::optional<std::int64_t> parseFlexText(std::string_view text);

template <class T, class Enable = void>
struct Codec;

template <class T>
Json toJson(const T& value) {
  return Codec<T>::encode(value);
}

template <class T>
void fromJson(const Json& json, T& out, DecodeContext& ctx) {
  Codec<T>::decode(json, out, ctx);
}

template <class T>
Result<void> fromJson(const Json& json, T& out) {
  DecodeContext ctx;
  Codec<T>::decode(json, out, ctx);
  return ctx.result();
}

template <class T>
void writeJson(JsonWriter& out, const T& value) {
  Codec<T>::emit(out, value);
}

template <class T>
std::string encodeJson(const T& value, int indent) {
  if (indent >= 0) return dumpJson(toJson(value), indent);
  std::string text;
  JsonWriter out(text);
  Codec<T>::emit(out, value);
  return text;
}

template <class T>
Result<void> decodeJson(std::string_view text, T& out) {
  auto json = parseJson(text);
  if (!json) return std::unexpected(json.error());
  return fromJson(*json, out);
}

// Whether a value counts as empty for kOmitEmpty / kNullIfEmpty.
template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, ID> ||
                       std::is_same_v<T, FlexInt>) {
    return v == T{};
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else {
    return false;
  }
}

template <>
struct Codec<bool> {
  static Json encode(bool v) { return v; }
  static void emit(JsonWriter& w, bool v) { w.boolean(v); }
  static void decode(const Json& j, bool& out, DecodeContext& ctx) {
    if (j.is_boolean()) {
      out = j.get<bool>();
    } else if (!j.is_null()) {
      ctx.typeError(j, "a boolean");
    }
  }
};

template <>
struct Codec<std::string> {
  static Json encode(const std::string& v) { return v; }
  static void emit(JsonWriter& w, const std::string& v) { w.string(v); }
  static void decode(const Json& j, std::string& out, DecodeContext& ctx) {
    if (j.is_string()) {
      out = j.get<std::string>();
    } else if (!j.is_null()) {
      ctx.typeError(j, "a string");
    }
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Json encode(T v) { return v; }
  static void emit(JsonWriter& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(v);
    } else {
      w.unsignedInteger(v);
    }
  }
  static void decode(const Json& j, T& out, DecodeContext& ctx) {
    if (j.is_number_integer() && !j.is_number_unsigned()) {
      auto v = j.get<std::int64_t>();
      if (std::in_range<T>(v)) {
        out = static_cast<T>(v);
        return;
      }
    } else if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (std::in_range<T>(v)) {
        out = static_cast<T>(v);
        return;
      }
    } else if (j.is_null()) {
      return;
    }
    ctx.typeError(j, "an integer");
  }
};

template <>
struct Codec<double> {
  static Json encode(double v) { return v; }
  static void emit(JsonWriter& w, double v) { w.number(v); }
  static void decode(const Json& j, double& out, DecodeContext& ctx) {
    if (j.is_number()) {
      out = j.get<double>();
    } else if (!j.is_null()) {
      ctx.typeError(j, "a number");
    }
  }
};

// ID and FlexInt read bare or quoted numbers; anything else that is not null or
// "" is an error and leaves the value unchanged.
template <class T>
requires std::is_same_v<T, ID> || std::is_same_v<T, FlexInt>
struct Codec<T> {
  static Json encode(T v) { return v.value; }
  static void emit(JsonWriter& w, T v) { w.integer(v.value); }
  static void decode(const Json& j, T& out, DecodeContext& ctx) {
    constexpr bool kFlex = std::is_same_v<T, FlexInt>;
    if (j.is_null()) {
      out = 0;
    } else if (j.is_number_integer() && !j.is_number_unsigned()) {
      out = j.get<std::int64_t>();
    } else if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (std::in_range<std::int64_t>(v)) {
        out = static_cast<std::int64_t>(v);
      } else {
        ctx.valueError(fmt::format("number {} out of range", v));
      }
    } else if (j.is_number_float()) {
      auto parsed = kFlex ? parseFlexText(j.dump()) : std::nullopt;
      if (parsed) {
        out = *parsed;
      } else {
        ctx.valueError(fmt::format("invalid number {}", j.dump()));
      }
    } else if (j.is_string()) {
      const auto& text = j.get_ref<const std::string&>();
      auto parsed = kFlex ? parseFlexText(text) : parseIdText(text);
      if (parsed) {
        out = *parsed;
      } else {
        ctx.valueError(fmt::format("invalid number {}", j.dump()));
      }
    } else {
      ctx.typeError(j, "a number");
    }
  }
};

template <>
struct Codec<Json> {
  static Json encode(const Json& v) { return v; }
  static void emit(JsonWriter& w, const Json& v) { w.value(v); }
  static void decode(const Json& j, Json& out, DecodeContext&) { out = j; }
};

template <class T>
struct Codec<std::vector<T>> {
  static Json encode(const std::vector<T>& v) {
    Json arr = Json::array();
    for (const auto& item : v) arr.push_back(Codec<T>::encode(item));
    return arr;
  }
  static void emit(JsonWriter& w, const std::vector<T>& v) {
    w.beginArray();
    for (const auto& item : v) Codec<T>::emit(w, item);
    w.endArray();
  }
  static void decode(const Json& j, std::vector<T>& out, DecodeContext& ctx) {
    if (j.is_null()) {
      out.clear();
      return;
    }
    if (!j.is_array()) {
      ctx.typeError(j, "an array");
      return;
    }
    std::vector<T> items(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      ctx.pushIndex(i);
      Codec<T>::decode(j[i], items[i], ctx);
      ctx.pop();
    }
    out = std::move(items);
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Json encode(const std::map<std::string, T>& v) {
    Json obj = Json::object();
    for (const auto& [k, item] : v) obj[k] = Codec<T>::encode(item);
    return obj;
  }
  static void emit(JsonWriter& w, const std::map<std::string, T>& v) {
    w.beginObject();
    for (const auto& [k, item] : v) {
      w.key(k);
      Codec<T>::emit(w, item);
    }
    w.endObject();
  }
  static void decode(const Json& j, std::map<std::string, T>& out, DecodeContext& ctx) {
    if (j.is_null()) {
      out.clear();
      return;
    }
    if (!j.is_object()) {
      ctx.typeError(j, "an object");
      return;
    }
    std::map<std::string, T> items;
    for (const auto& [k, item] : j.items()) {
      ctx.push(k);
      Codec<T>::decode(item, items[k], ctx);
      ctx.pop();
    }
    out = std::move(items);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Json encode(const std::optional<T>& v) { return v ? Codec<T>::encode(*v) : Json(); }
  static void emit(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::emit(w, *v);
    } else {
      w.null();
    }
  }
  static void decode(const Json& j, std::optional<T>& out, DecodeContext& ctx) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    T value{};
    Codec<T>::decode(j, value, ctx);
    out = std::move(value);
  }
};

// Calls fn(field) for every entry of R's field table, in order.
template <JsonRecord R, class Fn>
void forEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, R::jsonFields());
}

// Whether every key of R's field table goes into JSON text as it is.
template <JsonRecord R>
consteval bool fieldKeysArePlain() {
  auto plain = [](std::string_view key) {
    return std::ranges::all_of(
        key, [](char c) { return plainJsonByte(static_cast<unsigned char>(c), true); });
  };
  return std::apply([&](const auto&... f) { return (plain(f.key) && ...); }, R::jsonFields());
}

// Decodes `value` into the field of `record` whose key matches `key` (exactly, else
// without regard to case). Returns false when no field has that key.
template <JsonRecord R>
bool decodeFieldByKey(R& record, std::string_view key, const Json& value, DecodeContext& ctx) {
  bool found = false;
  auto tryMatch = [&](auto match) {
    forEachField<R>([&](const auto& f) {
      if (found || !match(f.key, key)) return;
      found = true;
      ctx.push(f.key);
      using M = std::remove_cvref_t<decltype(record.*(f.member))>;
      Codec<M>::decode(value, record.*(f.member), ctx);
      ctx.pop();
    });
  };
  tryMatch(keyMatchesExactly);
  if (!found) tryMatch(keyMatchesFolded);
  return found;
}

template <JsonRecord R>
struct Codec<R> {
  static Json encode(const R& record) {
    Json obj = Json::object();
    forEachField<R>([&](const auto& f) {
      const auto& member = record.*(f.member);
      using M = std::remove_cvref_t<decltype(member)>;
      if ((f.flags & kOmitEmpty) && isEmptyValue(member)) return;
      if ((f.flags & kNullIfEmpty) && isEmptyValue(member)) {
        obj[std::string(f.key)] = nullptr;
        return;
      }
      obj[std::string(f.key)] = Codec<M>::encode(member);
    });
    return obj;
  }
  static void emit(JsonWriter& w, const R& record) {
    static_assert(fieldKeysArePlain<R>(), "field keys are written without escaping");
    w.beginObject();
    forEachField<R>([&](const auto& f) {
      const auto& member = record.*(f.member);
      using M = std::remove_cvref_t<decltype(member)>;
      if ((f.flags & kOmitEmpty) && isEmptyValue(member)) return;
      w.plainKey(f.key);
      if ((f.flags & kNullIfEmpty) && isEmptyValue(member)) {
        w.null();
      } else {
        Codec<M>::emit(w, member);
      }
    });
    w.endObject();
  }
  static void decode(const Json& j, R& out, DecodeContext& ctx) {
    if (j.is_null()) return;
    if (!j.is_object()) {
      ctx.typeError(j, "an object");
      return;
    }
    for (const auto& [key, value] : j.items()) decodeFieldByKey(out, key, value, ctx);
  }
};

}  // namespace bw
