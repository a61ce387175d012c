/*
 * Turns members of a parsed JSON object into typed values, failing with wording such as "missing
 * field `id`" or "invalid type: …, expected a string". Every keyed reader looks the member up
 * through find, which treats a non-object like an object without the key. The as_* readers then
 * check the kind of whatever was found. The optional readers give an empty optional for both
 * absent and null.
 */
#include "util/json_fields.h"

namespace vt::json_fields {

Error missing(std::string_view key) { return fail("missing field `" + std::string(key) + "`"); }

Error wrong_type(const Json& value, std::string_view expected) {
    return fail("invalid type: " + describe_json_value(value) + ", expected " + std::string(expected));
}

// A non-object value yields nullptr just as an absent key does. So string() called on an array
// reports the key as missing, not as the wrong type.
const Json* find(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

Result<std::string> as_string(const Json& value) {
    if (!value.is_string()) return wrong_type(value, "a string");
    return value.get<std::string>();
}

// Only null counts as not given here. Any other non-string, e.g. 5, still fails as "expected a
// string".
Result<std::optional<std::string>> as_optional_string(const Json& value) {
    if (value.is_null()) return std::optional<std::string>{};
    VT_TRY(auto text, as_string(value));
    return std::optional<std::string>(std::move(text));
}

Result<std::optional<bool>> as_optional_bool(const Json& value) {
    if (value.is_null()) return std::optional<bool>{};
    if (!value.is_boolean()) return wrong_type(value, "a boolean");
    return std::optional<bool>(value.get<bool>());
}

Result<std::string> string(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (!value) return missing(key);
    return as_string(*value);
}

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (!value) return std::optional<std::string>{};
    return as_optional_string(*value);
}

Result<std::optional<bool>> optional_bool(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (!value) return std::optional<bool>{};
    return as_optional_bool(*value);
}

// One non-string element, e.g. ["a", 5], fails the whole list with the wrong-type message for 5.
Result<std::vector<std::string>> string_list(const Json& value) {
    if (!value.is_array()) return wrong_type(value, "a sequence");
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        VT_TRY(auto text, as_string(item));
        out.push_back(std::move(text));
    }
    return out;
}

// Unlike optional_string, an explicit null is refused here, because only absence gives the empty
// text.
Result<std::string> defaulted_string(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (!value) return std::string();
    return as_string(*value);
}

// Both spellings present fails even when their values are equal, and the message names only `key`.
// Neither present succeeds with nullptr, which callers must check.
Result<const Json*> find_either(const Json& object, std::string_view key, std::string_view alias) {
    const Json* a = find(object, key);
    const Json* b = find(object, alias);
    if (a && b) return fail("duplicate field `" + std::string(key) + "`");
    return a ? a : b;
}

Result<void> expect_object(const Json& value, std::string_view record) {
    if (!value.is_object()) return wrong_type(value, "struct " + std::string(record));
    return {};
}

// Keys come out in std::map order rather than the object's insertion order.
Result<std::map<std::string, std::string>> string_map(const Json& value) {
    if (!value.is_object()) return wrong_type(value, "a map");
    std::map<std::string, std::string> out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        VT_TRY(auto text, as_string(it.value()));
        out[it.key()] = std::move(text);
    }
    return out;
}

}  // namespace vt::json_fields
