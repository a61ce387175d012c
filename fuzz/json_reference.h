#pragma once
// Independent readings of a JSON text for the targets to compare against: the
// library's own parser (a key given twice keeps its last value), and a walk
// that lists every key given twice by its location.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt::fuzz {

// The plain library reading, keys sorted; nothing when the text is not JSON.
inline std::optional<nlohmann::json> reference_parse(std::string_view text) {
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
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
    DuplicateWalk walk;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &walk, nlohmann::json::input_format_t::json, true)) {
        return std::nullopt;
    }
    return walk.repeats;
}

}  // namespace vt::fuzz
