// Changing settings: a deep copy and a partial update by top-level key. Both build
// a new record and never touch their input, so they may run on a published
// snapshot from any thread. Saving and publishing the result is the account's job.
#pragma once

#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "settings/settings.hpp"

namespace bw {

// An independent copy of `s`, normalised leniently (as if written to a file and
// loaded again): it shares nothing with `s`, compiled patterns included.
Settings cloneSettings(const Settings& s, SysTime now);

// Applies the JSON object `body` to a copy of `current` and normalises the copy
// strictly. Each key that names a top-level field (exact spelling) replaces that
// whole field with its value decoded into an empty one: sub-fields the body leaves
// out become false, 0 or empty, and null empties the field. Other keys are
// ignored; inside a value, keys match without regard to case.
// Errors: "JSON 格式错误" when `body` is no JSON object, "字段 <key> 格式错误" when a
// value does not fit its field, else the first error of strict normalisation.
[[nodiscard]] Result<Settings> applySettingsPatch(const Settings& current, std::string_view body,
                                                  SysTime now);
// The same with the body already read.
[[nodiscard]] Result<Settings> applyParsedSettingsPatch(const Settings& current, const Json& body,
                                                        SysTime now);

}  // namespace bw
