// The one web context of the process: data folders and the local asset scheme.
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/linux/app_state.hpp"
#include "platform/linux/web_context.hpp"

namespace platform {
namespace {

void serve_local_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<AppState*>(data);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  const bool our_host = uri && g_strcmp0(g_uri_get_host(uri), local_asset_host.data()) == 0;
  std::optional<Asset> asset;
  if (our_host && state->context.assets.find) asset = state->context.assets.find(g_uri_get_path(uri));
  if (uri) g_uri_unref(uri);
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
  GBytes* body = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
      bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(body));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// Beside the executable when it was installed with it, else where it was built.
std::string web_extension_folder() {
  std::error_code error;
  auto beside = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "web-extension";
  if (!error && std::filesystem::exists(beside / "libdrav_web_extension.so", error)) return beside.string();
  return DRAV_WEB_EXTENSION_DIR;
}

std::expected<void, std::string> make_folder(const std::string& path) {
  if (g_mkdir_with_parents(path.c_str(), 0700) == 0) return {};
  return std::unexpected("cannot create the web view's data folder " + path + ": " + std::strerror(errno));
}

}  // namespace

std::expected<WebKitWebContext*, std::string> web_context(AppState& state) {
  if (state.web_context) return state.web_context;
  const std::string& id = state.context.config.identifier;
  const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + id + "/webview";
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + id + "/webview";
  if (auto made = make_folder(data_dir); !made) return std::unexpected(made.error());
  if (auto made = make_folder(cache_dir); !made) return std::unexpected(made.error());

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  webkit_web_context_set_web_extensions_directory(context, web_extension_folder().c_str());
  const std::string scheme(local_asset_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_local_asset, &state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  state.web_context = context;
  return context;
}

}  // namespace platform
