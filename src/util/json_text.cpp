/*
 * Writes JSON into string pieces that are each reserved once and filled only to capacity, so
 * written bytes never move and size_ holds the total. Every writer ends in append: text escapes
 * valid UTF-8 itself, integer uses to_chars, and invalid text, doubles and prebuilt values go
 * through Json::dump with bad UTF-8 replaced. joined copies the pieces into one string.
 */
#include "util/json_text.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "util/allocator.h"
#include "util/utf8.h"

namespace vt {
namespace {

// The first piece suits a small answer; each next one is as large as the text so
// far, up to a size that a large text is cut into.
constexpr std::size_t kFirstPiece = 4 << 10;
// A new piece reserves the text's size so far within these bounds: 4096 bytes for an empty text,
// 10000 for one already at 10000 bytes, and never more than 1048576.
constexpr std::size_t kLargestPiece = 1 << 20;

// What a control character is written as when it has no short escape.
constexpr char kHex[] = "0123456789abcdef";

// Bytes from 0x80 up are not escaped, so UTF-8 past ASCII is written as it is.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

JsonText::JsonText(JsonText&& other) noexcept : pieces_(std::move(other.pieces_)), size_(std::exchange(other.size_, 0)) {
    other.pieces_.clear();
}

JsonText& JsonText::operator=(JsonText&& other) noexcept {
    if (this != &other) {
        // The old contents move into a local that is destroyed at the end of this block, so a
        // large text still goes through the release in ~JsonText.
        JsonText gone(std::move(*this));
        pieces_ = std::move(other.pieces_);
        other.pieces_.clear();
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

JsonText::~JsonText() {
    if (size_ < util::kLargeAnswerBytes) return;
    pieces_.clear();
    pieces_.shrink_to_fit();
    util::give_back_memory();
}

void JsonText::append(const char* data, std::size_t size) {
    while (size > 0) {
        // A full piece is never grown; a new one is started instead. Example: 5000 bytes into an
        // empty text fill the first piece, reserved for 4096, and the rest goes into a second
        // piece also reserved for 4096.
        if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) {
            pieces_.emplace_back().reserve(std::clamp(size_, kFirstPiece, kLargestPiece));
        }
        std::string& piece = pieces_.back();
        const std::size_t take = std::min(size, piece.capacity() - piece.size());
        piece.append(data, take);
        data += take;
        size -= take;
        size_ += take;
    }
}

void JsonText::raw(std::string_view syntax) { append(syntax.data(), syntax.size()); }

void JsonText::raw(char syntax) { append(&syntax, 1); }

void JsonText::text(std::string_view value) {
    // Invalid UTF-8 is rare: the library's own writer replaces it, as in every other message.
    if (!utf8::is_valid(value)) {
        this->value(Json(std::string(value)));
        return;
    }
    raw('"');
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (!needs_escape(c)) continue;
        append(value.data() + start, i - start);
        start = i + 1;
        switch (c) {
            case '"':
                raw("\\\"");
                break;
            case '\\':
                raw("\\\\");
                break;
            case '\b':
                raw("\\b");
                break;
            case '\f':
                raw("\\f");
                break;
            case '\n':
                raw("\\n");
                break;
            case '\r':
                raw("\\r");
                break;
            case '\t':
                raw("\\t");
                break;
            default: {
                const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
                append(escaped, sizeof escaped);
            }
        }
    }
    append(value.data() + start, value.size() - start);
    raw('"');
}

void JsonText::integer(std::int64_t value) {
    // The longest int64, -9223372036854775808, is 20 characters, so to_chars always fits in 24.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    append(digits, static_cast<std::size_t>(end - digits));
}

void JsonText::real(double value) { this->value(Json(value)); }

void JsonText::value(const Json& value) { raw(value.dump(-1, ' ', false, Json::error_handler_t::replace)); }

std::string JsonText::joined() const {
    std::string whole;
    whole.reserve(size_);
    for (const auto& piece : pieces_) whole += piece;
    return whole;
}

}  // namespace vt
