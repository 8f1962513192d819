// Field tables of JSON records. A record declares its fields once, in the order
// they are written, as a static `jsonFields()` returning a tuple of `field(...)`:
//
//   struct AccountDef {
//     std::string id, name;
//     static constexpr auto jsonFields() {
//       return std::tuple{field("id", &AccountDef::id), field("name", &AccountDef::name)};
//     }
//   };
//
// That table drives encoding, lenient decoding and patching (json_record.hpp).
// This header is light on purpose: record headers include it, not the JSON library.
#pragma once

#include <string_view>
#include <tuple>

namespace bw {

enum FieldFlags : unsigned {
  kFieldPlain = 0,
  kOmitEmpty = 1,    // left out of the encoding when empty, zero or false
  kNullIfEmpty = 2,  // an empty list is written as null
};

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  unsigned flags = kFieldPlain;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, unsigned flags = kFieldPlain) {
  return Field<R, M>{key, member, flags};
}

template <class T>
concept JsonRecord = requires {
  T::jsonFields();
};

}  // namespace bw
