#include "util/json_strict.h"

#include <algorithm>
#include <unordered_set>

namespace vt {

namespace {

// Builds the value through the library's own DOM builder while watching the
// keys of every object.
class DuplicateKeySax {
public:
    DuplicateKeySax(Json& root, std::vector<DuplicateKey>& duplicates) : dom_(root, false), duplicates_(duplicates) {}

    bool null() { return value(), dom_.null(); }
    bool boolean(bool v) { return value(), dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return value(), dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(), dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const std::string& s) { return value(), dom_.number_float(v, s); }
    bool string(std::string& v) { return value(), dom_.string(v); }
    bool binary(Json::binary_t& v) { return value(), dom_.binary(v); }

    bool start_object(std::size_t n) {
        frames_.push_back(Frame{true, {}, {}, 0});
        return dom_.start_object(n);
    }
    bool key(std::string& k) {
        Frame& frame = frames_.back();
        if (!frame.seen.insert(k).second) duplicates_.push_back(DuplicateKey{location(), k});
        frame.pending_key = k;
        return dom_.key(k);
    }
    bool end_object() {
        frames_.pop_back();
        value();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        frames_.push_back(Frame{false, {}, {}, 0});
        return dom_.start_array(n);
    }
    bool end_array() {
        frames_.pop_back();
        value();
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        error_ = ex.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    struct Frame {
        bool object;
        std::unordered_set<std::string> seen;
        std::string pending_key;  // objects: the key whose value is being read
        std::size_t index;        // arrays: the index of the element being read
    };

    // The location of the innermost open container.
    JsonLocation location() const {
        JsonLocation at;
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            if (frames_[i].object) at.emplace_back(frames_[i].pending_key);
            else at.emplace_back(frames_[i].index);
        }
        return at;
    }
    // A finished value moves its array on to the next index.
    void value() {
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::vector<DuplicateKey>& duplicates_;
    std::vector<Frame> frames_;
    std::string error_;
};

bool matches(const JsonLocation& at, const JsonPattern& pattern) {
    if (at.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < at.size(); ++i) {
        if (pattern[i]) {
            const auto* key = std::get_if<std::string>(&at[i]);
            if (!key || *key != *pattern[i]) return false;
        } else if (!std::holds_alternative<std::size_t>(at[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

Result<NotedJson> parse_json_noting_duplicates(std::string_view text) {
    NotedJson out;
    DuplicateKeySax sax(out.value, out.duplicates);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!ok) return fail(sax.error().empty() ? std::string("invalid JSON") : sax.error());
    return out;
}

std::vector<DuplicateKey> duplicates_below(const std::vector<DuplicateKey>& duplicates, const JsonLocation& base) {
    std::vector<DuplicateKey> out;
    for (const auto& d : duplicates) {
        if (d.at.size() < base.size() || !std::equal(base.begin(), base.end(), d.at.begin())) continue;
        out.push_back(DuplicateKey{JsonLocation(d.at.begin() + static_cast<std::ptrdiff_t>(base.size()), d.at.end()), d.key});
    }
    return out;
}

std::optional<std::string> duplicate_in_records(const std::vector<DuplicateKey>& duplicates,
                                                const std::vector<JsonPattern>& records) {
    for (const auto& d : duplicates) {
        for (const auto& pattern : records) {
            if (matches(d.at, pattern)) return "duplicate field `" + d.key + "`";
        }
    }
    return std::nullopt;
}

}  // namespace vt
