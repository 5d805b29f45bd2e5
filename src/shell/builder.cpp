// Building the shell: the app scheme's handler, the services in their order, the window icon.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <exception>

#include "common/glib_ptr.hpp"
#include "shell/host.hpp"
#include "shell/services/image.hpp"
#include "shell/shell.hpp"

namespace trovana::shell {

namespace {

// Answers each request for the app scheme from ShellOptions::serve. `data` is the host's options
// registered in build(), so it stays valid as long as the host. A request with a null URI is
// served as the empty string. An exception from serve or any later step finishes the request as
// G_IO_ERROR_FAILED with the exception's text.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* options = static_cast<ShellOptions*>(data);
  try {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    assets::Response r = options->serve(uri ? uri : "");
    // The body moves to the heap so GBytes can point at its bytes without a copy. The free
    // function deletes the string once the last reference to the bytes is dropped, which happens
    // after this function returns because the stream and response hold references.
    auto* body = new std::string(std::move(r.body));
    glib::BytesPtr bytes(g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
    glib::ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    glib::ObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    // The status is passed to WebKit as is, with no reason phrase of its own.
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status), nullptr);
    if (!r.content_type.empty())
      webkit_uri_scheme_response_set_content_type(response.get(), r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    // Replacing after the append leaves exactly one Content-Type, and it is the response's, even
    // if r.headers also carried one.
    if (!r.content_type.empty())
      soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  } catch (const std::exception& e) {
    glib::ErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", e.what()));
    // The request is still finished, so WebKit is never left waiting on it.
    webkit_uri_scheme_request_finish_error(request, error.get());
  }
}

}  // namespace

// The error is prefixed with "icon: "; width and height are narrowed to int for Icon.
Result<Icon> decode_icon(std::string_view bytes) {
  // The image service's decoder, with its size guard: an icon is no exception to it.
  auto image = services::Image::decode(bytes);
  if (!image) return fail("icon: {}", image.error());
  return Icon{static_cast<int>((*image)->width()), static_cast<int>((*image)->height()), (*image)->rgba()};
}

// Holds what build() moves into the host: the options, this builder's command key, the services in
// registration order and the optional setup step.
struct Builder::Impl {
  ShellOptions options;
  std::string key;
  std::vector<Service> services;
  std::function<Status(App&)> setup;
};

Builder::Builder(ShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // The key is made once, at construction, so command_key() already answers before build().
  impl_->key = bridge::make_command_key();
}

Builder::~Builder() = default;

const std::string& Builder::command_key() const {
  return impl_->key;
}

// A service whose name is already registered replaces the earlier one at its first position.
// Example: registering a, b, then a again gives [a', b].
Builder& Builder::service(Service s) {
  for (auto& existing : impl_->services) {
    if (existing.name == s.name) {
      existing = std::move(s);
      return *this;
    }
  }
  impl_->services.push_back(std::move(s));
  return *this;
}

// Only one step is kept; a later call replaces the earlier one.
Builder& Builder::setup(std::function<Status(App&)> step) {
  impl_->setup = std::move(step);
  return *this;
}

namespace {
// Owns the host; app() and run() only forward to it.
class ShellImpl final : public Shell {
 public:
  explicit ShellImpl(std::unique_ptr<AppHost> host) : host_(std::move(host)) {}
  App& app() override { return *host_; }
  Result<int> run() override { return host_->run(); }

 private:
  std::unique_ptr<AppHost> host_;
};
}  // namespace

// Needs a display, checked first. build() moves the options, services and setup out of the builder
// into the host. The scheme is registered on WebKit's default context, so it applies process-wide.
Result<std::unique_ptr<Shell>> Builder::build() {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  WebKitWebContext* context = webkit_web_context_get_default();
  // The shell's own areas come first; a registered service keeps its place after them.
  std::vector<Service> services = core_services();
  // A registered service named like a core service takes that core service's place; any other is
  // appended in registration order.
  for (auto& s : impl_->services) {
    bool replaced = false;
    for (auto& existing : services) {
      if (existing.name == s.name) {
        existing = std::move(s);
        replaced = true;
        break;
      }
    }
    if (!replaced) services.push_back(std::move(s));
  }
  // The host is created before the scheme is registered because the handler's data pointer is
  // &host->options(), the address the host owns for its lifetime.
  auto host = std::make_unique<AppHost>(std::move(impl_->options), impl_->key, std::move(services),
                                        std::move(impl_->setup));
  webkit_web_context_register_uri_scheme(context, std::string(assets::kAppScheme).c_str(), on_scheme_request,
                                         &host->options(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The app scheme is made secure and CORS-enabled on the same default context.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(assets::kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(assets::kAppScheme).c_str());
  // Service setup runs only after the scheme is registered. On failure its error is returned and
  // the host is destroyed with the local pointer.
  if (auto r = host->setup_services(); !r) return fail(r.error());
  return std::unique_ptr<Shell>(std::make_unique<ShellImpl>(std::move(host)));
}

}  // namespace trovana::shell
