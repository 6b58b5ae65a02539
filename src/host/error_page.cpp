/*
 * Builds the error page as one string from three caller-supplied texts. Each passes through the
 * escaping of the place it lands in: the product and the reason are HTML text, the retry address
 * is a script string.
 */
#include "host/error_page.h"

#include "util/json.h"

namespace host {
namespace {

// Works in a single pass, so the ampersand of an entity written here is not escaped again.
std::string html_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A JavaScript string literal that cannot end the script element it sits in.
std::string script_text(std::string_view text) {
  // The dump supplies the surrounding quotes and the escapes; invalid UTF-8 becomes U+FFFD and
  // does not throw.
  std::string json = util::Json(std::string(text)).dump(-1, ' ', false, util::Json::error_handler_t::replace);
  std::string out;
  for (char c : json) {
    if (c == '<') out += "\\u003c";
    else out += c;
  }
  return out;
}

}  // namespace

std::string error_page_html(std::string_view product, std::string_view reason, std::string_view retry_url) {
  std::string name = html_text(product);
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + name + "</title><style>"
         "body{font:15px system-ui,sans-serif;color:#222;background:#f6f6f6;margin:0;display:flex;"
         "align-items:center;justify-content:center;height:100vh}"
         "main{max-width:32em;padding:2em}h1{font-size:1.6em;margin:0 0 .5em}"
         ".reason{color:#666;word-break:break-word}button{font:inherit;padding:.5em 1.4em;margin-top:1em}"
         "</style></head><body><main><h1>" + name + "</h1>"
         "<p>The web application could not be reached.</p>"
         "<p class=\"reason\" id=\"reason\">" + html_text(reason) + "</p>"
         "<button id=\"retry\" autofocus>Try again</button></main><script>"
         "document.getElementById(\"retry\").addEventListener(\"click\",function(){location.href=" +
         script_text(retry_url) + ";});</script></body></html>";
}

}  // namespace host
