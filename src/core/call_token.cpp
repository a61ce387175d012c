/*
 * Keeps a per-thread chain of OwnCallToken objects: each constructor makes itself innermost and
 * each destructor restores the outer one, so current() sees only the innermost.
 */
#include "core/call_token.h"

namespace vt {

namespace {

thread_local const OwnCallToken* innermost = nullptr;

}  // namespace

OwnCallToken::OwnCallToken(std::uint64_t page, std::shared_ptr<CancelToken> token)
    : page_(page), token_(std::move(token)), outer_(innermost) {
    innermost = this;
}

OwnCallToken::~OwnCallToken() { innermost = outer_; }

std::shared_ptr<CancelToken> OwnCallToken::current(std::uint64_t page) {
    // Only the innermost token is checked, so an outer token for the same page is hidden while an
    // inner one lives.
    if (innermost && innermost->page_ == page) return innermost->token_;
    return nullptr;
}

}  // namespace vt
