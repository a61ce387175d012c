/*
 * Catches the exception that ended an unawaited task and logs one line naming the task. A missing
 * exception logs nothing, and a non-standard one gets a fixed description.
 */
#include "util/detached_task.h"

#include <stdexcept>

#include "util/log.h"
#include "util/log_safe.h"

namespace vt {

void DetachedLogged::operator()(std::exception_ptr error) const {
    if (!error) return;
    std::string what = "an error that is not a standard exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {}
    log::get("vaxo_trel_lib::util::task")->error("[task] {} stopped on an uncaught error: {}", task_, util::log_safe(what));
}

}  // namespace vt
