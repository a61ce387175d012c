/*
 * Turns random version-4 UUIDs from Boost's generator into hyphenated strings.
 */
#include "util/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace vt::util {

std::string new_uuid_v4() {
    // Each thread builds its own generator once and reuses it.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

}  // namespace vt::util
