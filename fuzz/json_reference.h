#pragma once
// Independent readings of a JSON text for the targets to compare against: the
// library's own parser (a key given twice keeps its last value), and a walk
// that lists every key given twice by its location. Both read an escape of half
// a surrogate pair as U+FFFD, as the app's reader does and the library does not,
// and refuse a NUL byte, which the library takes for the end of the text.

#include <cstddef>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt::fuzz {

// `text` with every escape of half a surrogate pair that lacks its other half
// written as "\\ufffd": a walk that follows strings, so that the reading of
// such text (U+FFFD in place of the lone half) can be compared with the
// library's, which refuses it.
inline std::string mend_lone_surrogates(std::string_view text) {
    std::string out(text);
    auto unit_at = [&](std::size_t at) -> long {
        if (at + 6 > out.size() || out[at] != '\\' || out[at + 1] != 'u') return -1;
        long unit = 0;
        for (std::size_t k = at + 2; k < at + 6; ++k) {
            const char c = out[k];
            const long digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                               : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                               : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                           : -1;
            if (digit < 0) return -1;
            unit = unit * 16 + digit;
        }
        return unit;
    };
    bool in_string = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!in_string) {
            in_string = out[i] == '"';
            continue;
        }
        if (out[i] == '"') {
            in_string = false;
        } else if (out[i] == '\\') {
            const long unit = unit_at(i);
            if (unit < 0) {
                ++i;
                continue;
            }
            const bool high = unit >= 0xD800 && unit <= 0xDBFF;
            const long next = high ? unit_at(i + 6) : -1;
            if (high && next >= 0xDC00 && next <= 0xDFFF) {
                i += 11;
            } else {
                if (high || (unit >= 0xDC00 && unit <= 0xDFFF)) out.replace(i, 6, "\\ufffd");
                i += 5;
            }
        }
    }
    return out;
}

// The plain library reading of the mended text, keys sorted; nothing when the text is not JSON.
// A JSON text holds no NUL byte; the library would read one as the end of the text.
inline std::optional<nlohmann::json> reference_parse(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string mended = mend_lone_surrogates(text);
    auto value = nlohmann::json::parse(mended.begin(), mended.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Deepest nesting of arrays and objects (a scalar is 0).
inline int nesting(const nlohmann::json& value) {
    int deepest = 0;
    if (value.is_structured()) {
        for (const auto& child : value) deepest = std::max(deepest, nesting(child));
        return deepest + 1;
    }
    return 0;
}

// Every repeat of a key, as a path of keys and indices from the root ending in the key.
class DuplicateWalk : public nlohmann::json_sax<nlohmann::json> {
public:
    std::vector<std::vector<std::string>> repeats;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        open_.push_back(Open{true, {}, {}, 0});
        return true;
    }
    bool start_array(std::size_t) override {
        open_.push_back(Open{false, {}, {}, 0});
        return true;
    }
    bool key(string_t& k) override {
        if (!open_.back().keys.insert(k).second) {
            auto path = where();
            path.push_back(k);
            repeats.push_back(path);
        }
        open_.back().key = k;
        return true;
    }
    bool end_object() override {
        open_.pop_back();
        return value();
    }
    bool end_array() override {
        open_.pop_back();
        return value();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Open {
        bool object;
        std::set<std::string> keys;
        std::string key;
        std::size_t index;
    };
    std::vector<std::string> where() const {
        std::vector<std::string> path;
        for (std::size_t i = 0; i + 1 < open_.size(); ++i) {
            path.push_back(open_[i].object ? open_[i].key : std::to_string(open_[i].index));
        }
        return path;
    }
    bool value() {
        if (!open_.empty() && !open_.back().object) ++open_.back().index;
        return true;
    }
    std::vector<Open> open_;
};

inline std::optional<std::vector<std::vector<std::string>>> reference_duplicates(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    DuplicateWalk walk;
    const std::string mended = mend_lone_surrogates(text);
    if (!nlohmann::json::sax_parse(mended.begin(), mended.end(), &walk, nlohmann::json::input_format_t::json, true)) {
        return std::nullopt;
    }
    return walk.repeats;
}

}  // namespace vt::fuzz
