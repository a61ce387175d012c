#pragma once
// JSON types of the backend. `Json` keeps keys in insertion order: records are
// written field by field in declaration order. Objects the backend assembles
// ad hoc are built as `SortedJson` and converted, so their keys come out sorted.
//
// Records keep hand-written `to_json` functions: the library's type macros (in
// the version Debian 12 ships) write only the sorted `SortedJson` and cannot
// write a `std::optional`, so they would reorder the keys the page and stored
// files see.

#include <optional>

#include <nlohmann/json.hpp>

namespace vt {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// Converts a sorted object (keys in order) into the wire type.
inline Json sorted(const SortedJson& value) { return Json(value); }

// An optional field as its value, or null when absent.
template <class T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// A short, human-readable name of a JSON value's kind, e.g. "string \"5\"".
std::string describe_json_value(const Json& value);

}  // namespace vt
