// Which page is in use. The user works in one page at a time: a page that opens
// (or whose user takes it back) claims its place, and every page hears of it
// through "trel:page-claimed" with the page now in use and the claim's number,
// which grows with every claim. A page that is not the one in use lets the user
// read but not change anything, until the user takes it back; so two tabs never
// change the same conversations at once.

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/app.h"
#include "core/command_registry.h"
#include "shell/plugins/plugins.h"

namespace vt::shell {

namespace {

struct PageClaim {
    std::mutex mutex;
    std::uint64_t generation = 0;  // guarded by mutex
};

}  // namespace

void register_page_claim(CommandRegistry& registry) {
    auto claim = std::make_shared<PageClaim>();
    registry.add_sync("claim_page", [claim](CommandContext& ctx) -> Result<Json> {
        Json answer;
        {
            // Under the lock, so the pages hear of the claims in the order of their numbers.
            std::lock_guard lock(claim->mutex);
            answer = Json{{"page", ctx.page}, {"generation", ++claim->generation}};
            ctx.app.emit(kPageClaimedEvent, answer);
        }
        return answer;
    });
}

}  // namespace vt::shell
