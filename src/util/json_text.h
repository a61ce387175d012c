#pragma once
// A JSON value written as text while it is read, for answers too large to be
// built as values first (a select of many rows). Each value is written exactly as
// the page's messages write values (Json::dump with invalid UTF-8 replaced, keys
// and text unescaped past ASCII), into pieces that are filled and never moved:
// the text grows without being copied, and is sent piece by piece as it is.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace vt {

class JsonText {
public:
    JsonText() = default;
    JsonText(JsonText&& other) noexcept;
    JsonText& operator=(JsonText&& other) noexcept;
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;
    // A large text's memory goes back to the system with it.
    ~JsonText();

    // JSON syntax as it is: brackets, commas, colons.
    void raw(std::string_view syntax);
    void raw(char syntax);
    // A text value (or key): quoted, with quotes, backslashes and control characters escaped.
    void text(std::string_view value);
    void integer(std::int64_t value);
    // As the page's messages write a number (shortest form that reads back the same; null when not finite).
    void real(double value);
    void null() { raw("null"); }
    // Any value built in memory.
    void value(const Json& value);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The text in the pieces it was written in, in order.
    const std::vector<std::string>& pieces() const { return pieces_; }
    // The whole text in one string (a copy).
    std::string joined() const;

private:
    void append(const char* data, std::size_t size);

    std::vector<std::string> pieces_;
    std::size_t size_ = 0;
};

}  // namespace vt
