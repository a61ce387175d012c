/*
 * Table-driven name resolver for tests. The configuration and every resolver closure share one
 * State through shared_ptr, so a resolver stays valid after the FakeDns is destroyed and sees
 * later set calls. Each lookup is logged in asked, a configured error takes precedence over
 * answers, and a per-name counter steps through the answer lists.
 */
#include "fakes/fake_dns.h"

namespace vt::test {

namespace {

boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> answer(std::shared_ptr<FakeDns::State> state, std::string host,
                                                                             std::uint16_t) {
    std::lock_guard lock(state->mutex);
    state->asked.push_back(host);
    // Errors are checked first, so fail_with overrides any answers set for the same name.
    if (auto e = state->errors.find(host); e != state->errors.end()) co_return fail(e->second);
    auto it = state->answers.find(host);
    if (it == state->answers.end()) co_return fail("Name or service not known");
    std::size_t& served = state->served[host];
    // The index stops at the last list. With answers {A, B}, successive lookups return A, then B,
    // then B again.
    const auto& list = it->second[std::min(served, it->second.size() - 1)];
    ++served;
    std::vector<boost::asio::ip::address> out;
    for (const auto& a : list) out.push_back(boost::asio::ip::make_address(a));
    co_return out;
}

}  // namespace

void FakeDns::set(const std::string& name, std::vector<std::string> addresses) { set_sequence(name, {std::move(addresses)}); }

void FakeDns::set_sequence(const std::string& name, std::vector<std::vector<std::string>> answers) {
    std::lock_guard lock(state_->mutex);
    state_->answers[name] = std::move(answers);
    // Resetting served makes a newly set name start again from its first list.
    state_->served[name] = 0;
}

void FakeDns::fail_with(const std::string& name, std::string error) {
    std::lock_guard lock(state_->mutex);
    state_->errors[name] = std::move(error);
}

std::vector<std::string> FakeDns::asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
}

NameResolver FakeDns::resolver() const {
    auto state = state_;
    return [state](std::string host, std::uint16_t port) { return answer(state, std::move(host), port); };
}

}  // namespace vt::test
