#pragma once
// The host's own page for a failed load of the application: what the window shows instead of the
// engine's bare error text.
#include <string>
#include <string_view>

namespace host {

// A small self-contained HTML page: the product name, one sentence saying that the web application
// could not be reached, the reason as given, and a "Try again" button that loads `retry_url`.
std::string error_page_html(std::string_view product, std::string_view reason, std::string_view retry_url);

}  // namespace host
