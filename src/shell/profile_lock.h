#pragma once
// One app per profile. The running app holds an exclusive lock on
// kProfileLockFile in the configuration folder for its whole life (the system
// lets it go when the process ends, however it ends), and writes in that file
// which process it is and where it can be reached, so that a second start on
// the same profile can say so and end before it touches anything.

#include <filesystem>
#include <string>

#include "util/fd.h"
#include "util/result.h"

namespace vt::shell {

inline constexpr const char* kProfileLockFile = "vaxo-trel.lock";

class ProfileLock {
public:
    // Takes the lock of the profile whose configuration folder is `config_dir`
    // (made owner-only when missing), noting `mode` ("window" or "headless").
    // When another app holds it, fails with the sentence to show, which names
    // that app's process and its address when it gave one. A folder where no
    // lock file can be made or opened (read-only, say) gives a lock that holds
    // nothing: that is logged and the app starts as before.
    static Result<ProfileLock> take(const std::filesystem::path& config_dir, const std::string& mode);

    // Notes where this app can be reached (its headless address, without the token).
    void record_address(const std::string& address);

    bool held() const { return fd_.get() >= 0; }

private:
    void write_record();

    Fd fd_;
    std::string mode_;
    std::string address_;
};

}  // namespace vt::shell
