#pragma once
// A name resolver for tests: answers from a table, never from real DNS, and
// remembers what it was asked. A name may get a different answer per lookup.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/name_resolver.h"

namespace vt::test {

class FakeDns {
public:
    // Every lookup of `name` answers these addresses.
    void set(const std::string& name, std::vector<std::string> addresses);
    // Successive lookups of `name` answer these lists in turn; the last repeats.
    void set_sequence(const std::string& name, std::vector<std::vector<std::string>> answers);
    // Lookups of `name` fail with `error`.
    void fail_with(const std::string& name, std::string error);

    std::vector<std::string> asked() const;
    NameResolver resolver() const;

    struct State {
        std::mutex mutex;
        std::map<std::string, std::vector<std::vector<std::string>>> answers;
        std::map<std::string, std::size_t> served;
        std::map<std::string, std::string> errors;
        std::vector<std::string> asked;
    };

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vt::test
