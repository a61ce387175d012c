#include "util/json_strict.h"

#include <algorithm>
#include <optional>
#include <set>

namespace vt {

namespace {

// Builds the value through the library's own DOM builder while watching the
// keys of the record objects.
class DuplicateKeySax {
public:
    DuplicateKeySax(Json& root, const std::vector<JsonKeyPath>& record_paths)
        : dom_(root, false), record_paths_(record_paths) {}

    bool null() { return value(), dom_.null(); }
    bool boolean(bool v) { return value(), dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return value(), dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(), dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const std::string& s) { return value(), dom_.number_float(v, s); }
    bool string(std::string& v) { return value(), dom_.string(v); }
    bool binary(Json::binary_t& v) { return value(), dom_.binary(v); }

    bool start_object(std::size_t n) {
        JsonKeyPath path = current_path();
        bool record = std::find(record_paths_.begin(), record_paths_.end(), path) != record_paths_.end();
        frames_.push_back(Frame{true, record, std::move(path), {}, std::nullopt});
        return dom_.start_object(n);
    }
    bool key(std::string& k) {
        Frame& frame = frames_.back();
        if (frame.record && !frame.seen.insert(k).second) {
            error_ = "duplicate field `" + k + "`";
            return false;
        }
        frame.pending_key = k;
        return dom_.key(k);
    }
    bool end_object() {
        frames_.pop_back();
        value();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        frames_.push_back(Frame{false, false, {}, {}, std::nullopt});
        return dom_.start_array(n);
    }
    bool end_array() {
        frames_.pop_back();
        value();
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        if (error_.empty()) error_ = ex.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    struct Frame {
        bool object;
        bool record;
        JsonKeyPath path;  // only kept for objects reachable by keys alone
        std::set<std::string> seen;
        std::optional<std::string> pending_key;
    };

    // The key path of a value starting now; arrays break the chain.
    JsonKeyPath current_path() const {
        if (frames_.empty()) return {};
        const Frame& parent = frames_.back();
        if (!parent.object || !parent.pending_key) return {"\x01"};
        JsonKeyPath path = parent.path;
        if (!path.empty() && path.front() == "\x01") return path;
        path.push_back(*parent.pending_key);
        return path;
    }
    // A finished value consumes its parent's pending key.
    void value() {
        if (!frames_.empty()) frames_.back().pending_key.reset();
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    const std::vector<JsonKeyPath>& record_paths_;
    std::vector<Frame> frames_;
    std::string error_;
};

}  // namespace

Result<Json> parse_json_refusing_duplicates(std::string_view text, const std::vector<JsonKeyPath>& record_paths) {
    Json root;
    DuplicateKeySax sax(root, record_paths);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!ok) return fail(sax.error().empty() ? std::string("invalid JSON") : sax.error());
    return root;
}

}  // namespace vt
