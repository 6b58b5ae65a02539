// The frame guard: pages of other sites may load inside the application's frames, but never as
// its top-frame document.
#include <cstdio>
#include <string_view>

#include "host/linux/linux_host.h"
#include "host/linux/window.h"
#include "util/json.h"

namespace host::linux_host {

namespace {

std::string pattern_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".[]()*+?^$\\|{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// A content rule that lets no top-frame document of another http(s) origin, nor one of the
// top-frame paths, load. With it, such a navigation may be allowed when it is asked for (a frame
// inside the page may load it): if it was the top frame's, the engine refuses it before any
// request is sent, and the load-failed handler hands it to the navigation policy. Until the rule is
// in place, every navigation goes to the policy.
void LinuxWindow::guard_frames_then_load() {
  const std::string own = pattern_text(m_own->serialize());
  util::Json document = util::Json::array({"document"});
  util::Json top = util::Json::array({"top-frame"});
  util::Json rules = util::Json::array(
      {{{"trigger", {{"url-filter", "^https?://"}, {"resource-type", document}, {"load-context", top}}},
        {"action", {{"type", "block"}}}},
       {{"trigger", {{"url-filter", "^" + own + "/"}, {"resource-type", document}, {"load-context", top}}},
        {"action", {{"type", "ignore-previous-rules"}}}}});
  for (const auto& path : m_settings.top_frame_paths) {
    for (const char* end : {"$", "[?#]"}) {
      rules.push_back({{"trigger",
                        {{"url-filter", "^" + own + pattern_text(path) + end},
                         {"url-filter-is-case-sensitive", true},
                         {"resource-type", document},
                         {"load-context", top}}},
                       {"action", {{"type", "block"}}}});
    }
  }
  std::string text = rules.dump();
  gchar* folder = g_build_filename(g_get_user_cache_dir(), m_host.settings().identifier.c_str(), "content-rules", nullptr);
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder);
  g_free(folder);
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  webkit_user_content_filter_store_save(
      store, "top-frame-documents", bytes, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        auto* w = static_cast<LinuxWindow*>(self);
        GError* err = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &err);
        if (filter) {
          webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(w->m_view), filter);
          webkit_user_content_filter_unref(filter);
          w->m_frames_guarded = true;
        } else {
          std::fprintf(stderr, "frames of other sites will open in the browser: %s\n", err ? err->message : "");
          g_clear_error(&err);
        }
        webkit_web_view_load_uri(w->m_view, w->m_settings.url.c_str());
      },
      this);
  g_bytes_unref(bytes);
  g_object_unref(store);
}

bool LinuxWindow::other_origin_document(const std::string& url) const {
  auto parsed = util::url::parse(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->origin().same_origin(*m_own);
}

LinuxWindow::FrameRule LinuxWindow::frame_rule(const std::string& url) const {
  auto parsed = util::url::parse(url);
  if (!parsed) return FrameRule::policy;
  const auto& scheme = parsed->scheme;
  if (scheme == "http" || scheme == "https") {
    if (!parsed->origin().same_origin(*m_own)) return FrameRule::in_place;
    const auto path = parsed->pathname();
    for (const auto& p : m_settings.top_frame_paths)
      if (path == p) return FrameRule::in_place;
    return FrameRule::policy;
  }
  if (scheme == "about") return FrameRule::policy;
  if (scheme == "data") return FrameRule::in_place;  // the engine keeps inline documents out of the top frame
  // The program's own schemes serve files to the page, never a page.
  if (m_host.serves_scheme(scheme)) return FrameRule::never;
  return FrameRule::engine_refuses;
}

bool LinuxWindow::own_address(const std::string& url) const {
  auto parsed = util::url::parse(url);
  return m_own && parsed && parsed->origin().same_origin(*m_own);
}

}  // namespace host::linux_host
