#pragma once
// A call the page can stop alone: while a transport dispatches such a call, it
// names the call's own token here, and App::page_calls hands that token to the
// call in place of its page's. The call's token is cancelled with its page's too.

#include <cstdint>
#include <memory>

#include "util/cancel_token.h"

namespace vt {

class OwnCallToken {
public:
    // For the call of `page` dispatched on this thread while the object lives.
    OwnCallToken(std::uint64_t page, std::shared_ptr<CancelToken> token);
    ~OwnCallToken();
    OwnCallToken(const OwnCallToken&) = delete;
    OwnCallToken& operator=(const OwnCallToken&) = delete;

    // The token named on this thread for a call of `page`, else none.
    static std::shared_ptr<CancelToken> current(std::uint64_t page);

private:
    std::uint64_t page_;
    std::shared_ptr<CancelToken> token_;
    const OwnCallToken* outer_;
};

}  // namespace vt
