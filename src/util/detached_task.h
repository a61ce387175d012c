#pragma once
// The completion handler of a task started with co_spawn that nobody awaits.
// asio::detached drops an exception that escapes such a task without a word;
// this one writes it to the log with the task's name:
//   co_spawn(executor, route_inbound(...), detached_logged("inbound routing"));

#include <exception>
#include <string>
#include <utility>

namespace vt {

class DetachedLogged {
public:
    explicit DetachedLogged(std::string task) : task_(std::move(task)) {}
    void operator()(std::exception_ptr error) const;

private:
    std::string task_;
};

inline DetachedLogged detached_logged(std::string task) { return DetachedLogged(std::move(task)); }

}  // namespace vt
