#include "util/json_strict.h"

#include <algorithm>
#include <unordered_map>

namespace vt {

namespace {

using Members = Json::object_t::Container;

// Objects up to this many members find a key by looking through them; larger
// ones through a hash table built when they reach it.
constexpr std::size_t kSmallObject = 16;

std::string too_deep() { return "JSON nested deeper than " + std::to_string(kMaxJsonNesting) + " levels"; }

// Builds the value bottom-up: each open array or object is a frame, and a
// finished value is moved into the frame below it. Nothing recurses, so the
// nesting limit is a choice rather than the stack's size.
class Reader {
public:
    explicit Reader(std::vector<DuplicateKey>& duplicates) : duplicates_(duplicates) { frames_.reserve(16); }

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
    bool string(std::string& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return false; }  // JSON text has no binary values

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        Frame& frame = frames_.back();
        Members& members = frame.value.get_ref<Json::object_t&>();
        std::optional<std::size_t> slot;
        if (members.size() < kSmallObject) {
            for (std::size_t i = 0; i < members.size() && !slot; ++i) {
                if (members[i].first == k) slot = i;
            }
        } else {
            if (frame.slots.empty()) {
                frame.slots.reserve(members.size() * 2);
                for (std::size_t i = 0; i < members.size(); ++i) frame.slots.emplace(members[i].first, i);
            }
            auto [it, fresh] = frame.slots.try_emplace(k, members.size());
            if (!fresh) slot = it->second;
        }
        if (slot) duplicates_.push_back(DuplicateKey{location_of(frames_.size() - 1), 0, k});
        frame.slot = slot;
        frame.key = std::move(k);
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        error_ = ex.what();
        return false;
    }

    Json& root() { return root_; }
    const std::string& error() const { return error_; }

private:
    struct Frame {
        Json value;
        std::unordered_map<std::string, std::size_t> slots;  // large objects: each key's place
        std::string key;                                     // objects: the key whose value is being read
        std::optional<std::size_t> slot;                     // its place when it was given before
        std::shared_ptr<const JsonStep> location;            // made when a duplicate below needs it
    };

    bool open(Json empty) {
        if (frames_.size() >= kMaxJsonNesting) {
            error_ = too_deep();
            return false;
        }
        frames_.push_back(Frame{std::move(empty), {}, {}, std::nullopt, nullptr});
        return true;
    }

    bool close() {
        Json done = std::move(frames_.back().value);
        frames_.pop_back();
        return put(std::move(done));
    }

    bool put(Json value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return true;
        }
        Frame& frame = frames_.back();
        if (frame.value.is_array()) {
            frame.value.get_ref<Json::array_t&>().push_back(std::move(value));
        } else {
            Members& members = frame.value.get_ref<Json::object_t&>();
            // The last value counts and the key keeps its first place; a new key
            // is appended, without the ordered map's search.
            if (frame.slot) (members.begin() + static_cast<std::ptrdiff_t>(*frame.slot))->second = std::move(value);
            else members.emplace_back(std::move(frame.key), std::move(value));
        }
        return true;
    }

    // The location of the container open at `index`, shared by everything noted below it.
    std::shared_ptr<const JsonStep> location_of(std::size_t index) {
        if (index == 0) return nullptr;
        Frame& frame = frames_[index];
        if (!frame.location) {
            auto parent = location_of(index - 1);
            const Frame& outer = frames_[index - 1];
            std::variant<std::string, std::size_t> step;
            if (outer.value.is_object()) step = outer.key;
            else step = outer.value.size();
            frame.location = std::make_shared<const JsonStep>(JsonStep{std::move(parent), std::move(step), index});
        }
        return frame.location;
    }

    std::vector<DuplicateKey>& duplicates_;
    std::vector<Frame> frames_;
    Json root_;
    std::string error_;
};

// Does the step of a location match the step of a pattern?
bool step_matches(const std::variant<std::string, std::size_t>& step, const std::optional<std::string>& pattern) {
    if (!pattern) return std::holds_alternative<std::size_t>(step);
    const auto* key = std::get_if<std::string>(&step);
    return key && *key == *pattern;
}

bool matches(const DuplicateKey& d, const JsonPattern& pattern) {
    if (d.depth() != pattern.size()) return false;
    const JsonStep* node = d.in.get();
    for (std::size_t i = pattern.size(); i-- > 0; node = node->parent.get()) {
        if (!step_matches(node->step, pattern[i])) return false;
    }
    return true;
}

}  // namespace

JsonLocation DuplicateKey::at() const {
    JsonLocation steps;
    for (const JsonStep* node = in.get(); node && node->depth > from; node = node->parent.get()) steps.push_back(node->step);
    std::reverse(steps.begin(), steps.end());
    return steps;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the escape "\uXXXX" at `at`, or nothing when there is none there.
std::optional<unsigned> unicode_escape(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        int digit = hex_digit(text[i]);
        if (digit < 0) return std::nullopt;
        unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return unit;
}

// `text` with each "\\uXXXX" escape that is half of a surrogate pair without its
// other half written as "\\ufffd" (the replacement character, as JavaScript and
// Python read such text); nothing when there is none.
std::optional<std::string> replace_lone_surrogates(std::string_view text) {
    std::optional<std::string> out;
    for (std::size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('\\', i)) {
        auto unit = unicode_escape(text, i);
        if (!unit) {
            // Any other escape is two characters; "\\" must not start a new one.
            i += 2;
            continue;
        }
        bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
        bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
        if (high) {
            auto next = unicode_escape(text, i + 6);
            if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
                i += 12;
                continue;
            }
        }
        if (high || low) {
            if (!out) out.emplace(text);
            // Same length, so positions in the parser's messages stay those of the text.
            out->replace(i, 6, "\\ufffd");
        }
        i += 6;
    }
    return out;
}

}  // namespace

Result<NotedJson> parse_json_noting_duplicates(std::string_view text) {
    // Half of a surrogate pair is valid JSON text that the library refuses; it reads as U+FFFD.
    auto mended = replace_lone_surrogates(text);
    if (mended) text = *mended;
    NotedJson out;
    Reader reader(out.duplicates);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!ok) return fail(reader.error().empty() ? std::string("invalid JSON") : reader.error());
    // The library takes a NUL byte for the end of the text, and one inside a
    // string fails above: a NUL here means text after the value went unread.
    if (text.find('\0') != std::string_view::npos) return fail("invalid JSON: text continues after a NUL byte");
    out.value = std::move(reader.root());
    return out;
}

Result<Json> read_json(std::string_view text) {
    VT_TRY(auto noted, parse_json_noting_duplicates(text));
    return std::move(noted.value);
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string token starting at `at` (its opening quote).
std::size_t string_end(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
    }
    return text.size();
}

// The end of the value starting at `at`; strings inside are skipped whole.
std::size_t value_end(std::string_view text, std::size_t at) {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size();) {
        char c = text[i];
        if (c == '"') {
            i = string_end(text, i);
            if (depth == 0) return i;
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            if (depth == 0) return i;
            if (--depth == 0) return i + 1;
        } else if (depth == 0 && (c == ',' || is_json_space(c))) {
            return i;
        }
        ++i;
    }
    return text.size();
}

}  // namespace

std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
    std::size_t i = 0;
    auto skip = [&] {
        while (i < text.size() && is_json_space(text[i])) ++i;
    };
    skip();
    if (i >= text.size() || text[i] != '{') return std::nullopt;
    ++i;
    while (true) {
        skip();
        if (i >= text.size() || text[i] != '"') return std::nullopt;
        std::size_t key_end = string_end(text, i);
        // Keys may be written with escapes; compare what they read as.
        auto name = read_json(text.substr(i, key_end - i));
        i = key_end;
        skip();
        if (i >= text.size() || text[i] != ':') return std::nullopt;
        ++i;
        skip();
        std::size_t end = value_end(text, i);
        if (name && name->is_string() && name->get_ref<const std::string&>() == key) return text.substr(i, end - i);
        i = end;
        skip();
        if (i >= text.size() || text[i] != ',') return std::nullopt;
        ++i;
    }
}

Json read_json_or_throw(std::string_view text) {
    auto value = read_json(text);
    if (!value) throw JsonReadError(value.error());
    return std::move(value).value();
}

std::vector<DuplicateKey> duplicates_below(const std::vector<DuplicateKey>& duplicates, const JsonLocation& base) {
    std::vector<DuplicateKey> out;
    for (const auto& d : duplicates) {
        if (d.depth() < base.size()) continue;
        // Climb to the last step of the base, then compare the base's steps from there.
        const JsonStep* node = d.in.get();
        while (node && node->depth > d.from + base.size()) node = node->parent.get();
        bool inside = true;
        for (std::size_t i = base.size(); i-- > 0 && inside; node = node->parent.get()) inside = node->step == base[i];
        if (inside) out.push_back(DuplicateKey{d.in, d.from + base.size(), d.key});
    }
    return out;
}

std::optional<std::string> duplicate_in_records(const std::vector<DuplicateKey>& duplicates, const std::vector<JsonPattern>& records) {
    for (const auto& d : duplicates) {
        for (const auto& pattern : records) {
            if (matches(d, pattern)) return "duplicate field `" + d.key + "`";
        }
    }
    return std::nullopt;
}

}  // namespace vt
