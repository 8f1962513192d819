#include "settings/patch.hpp"

#include <type_traits>

#include "core/json_record.hpp"
#include "settings/normalize.hpp"

namespace bw {

Settings cloneSettings(const Settings& s, SysTime now) {
  Settings copy = defaultSettings();
  // The encoding of a record always decodes back into the same record type.
  (void)fromJson(toJson(s), copy);
  (void)normalizeSettings(copy, false, now);
  return copy;
}

namespace {

// Replaces the top-level field named exactly `key` with `value` decoded into an
// empty value of the field's type. Unknown keys are ignored.
Result<void> replaceField(Settings& s, std::string_view key, const Json& value) {
  Result<void> result;
  forEachField<Settings>([&](const auto& f) {
    if (f.key != key) return;
    using M = std::remove_cvref_t<decltype(s.*(f.member))>;
    M fresh{};
    DecodeContext ctx;
    Codec<M>::decode(value, fresh, ctx);
    if (ctx.failed()) {
      result = failf("字段 {} 格式错误", key);
    } else {
      s.*(f.member) = std::move(fresh);
    }
  });
  return result;
}

}  // namespace

Result<Settings> applySettingsPatch(const Settings& current, std::string_view body, SysTime now) {
  auto json = parseJson(body);
  if (!json) return fail("JSON 格式错误");
  return applyParsedSettingsPatch(current, *json, now);
}

Result<Settings> applyParsedSettingsPatch(const Settings& current, const Json& body, SysTime now) {
  if (!body.is_object()) return fail("JSON 格式错误");
  Settings next = cloneSettings(current, now);
  for (const auto& [key, value] : body.items()) {
    if (auto r = replaceField(next, key, value); !r) return std::unexpected(r.error());
  }
  if (auto r = normalizeSettings(next, true, now); !r) return std::unexpected(r.error());
  return next;
}

}  // namespace bw
