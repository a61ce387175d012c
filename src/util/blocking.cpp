#include "util/blocking.h"

namespace vt {

boost::asio::thread_pool& blocking_pool() {
    // Never destroyed: tasks may still hold it while the process exits.
    static auto* pool = new boost::asio::thread_pool(8);
    return *pool;
}

}  // namespace vt
