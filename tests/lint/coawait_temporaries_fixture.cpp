// Shapes the co_await temporaries check must find (lines marked "kept") and
// must leave alone (the rest). Read by the check's test only; never built.
#include <boost/asio.hpp>
#include <string>

namespace asio = boost::asio;

asio::awaitable<int> by_value(std::string text);
asio::awaitable<int> by_reference(const std::string& text);
std::string make();
asio::awaitable<int> plain(std::string text) { return by_value(std::move(text)); }

asio::awaitable<void> shapes() {
    std::string local = "x";
    co_await by_value(std::move(local));
    co_await by_value(local);
    co_await by_value(make());
    co_await plain(local + "y");
    co_await by_reference("literal");                                                 // kept
    co_await by_value(local + "y" + "z");                                             // kept
    co_await by_value(std::to_string(co_await by_value(local)));                      // kept
    co_await [text = std::string("x")]() -> asio::awaitable<int> { co_return 1; }();  // kept
}
