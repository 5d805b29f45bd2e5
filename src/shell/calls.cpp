// Calls from pages: the key, the permission check, then the service's command on its lane.
#include <webkit2/webkit2.h>

#include <cstdio>

#include "app/acl/acl.hpp"
#include "common/text.hpp"
#include "shell/host.hpp"

namespace trovana::shell {

// Once more than 256 handles are held, the oldest is dropped first, so only the 256 most recent
// wrong-key calls stay held.
void AppHost::park_unanswered(std::shared_ptr<void> handle) {
  unanswered_.push_back(std::move(handle));
  while (unanswered_.size() > 256) unanswered_.pop_front();
}

// Returns false only for a message that cannot be split or carries the wrong key, including a
// BadKey verdict from the check. Every other path replies, either at once with an error or later
// through the dispatcher, and returns true.
bool AppHost::on_call(WindowHost& w, std::string_view message, std::function<void(bool, Json)> reply) {
  auto raw = bridge::split_call(message);
  std::string_view given = raw ? raw->key : std::string_view{};
  if (!raw || given != command_key_) {
    // A page that does not know this run's key learns nothing: no service, no refusal text.
    std::string shown = text::quoted(given.substr(0, 64));
    std::fprintf(stderr, "command key mismatch: expected %s, received %s\n", command_key_.c_str(),
                 shown.c_str());
    return false;
  }
  const char* uri = webkit_web_view_get_uri(w.view);
  // The origin comes from the view's current URI, and a view with no URI is tested as the empty
  // string.
  acl::Origin origin = bridge::is_app_origin(uri ? uri : "") ? acl::Origin::Local : acl::Origin::Remote;
  acl::CallContext ctx{
      .expected_key = command_key_,
      .given_key = given,
      .command_key = {},
      .window_label = w.label,
      .origin = origin,
      .has_service = [this](std::string_view name) { return find_service(name) != nullptr; },
      .has_command =
          [this](std::string_view name, std::string_view command) {
            const Service* s = find_service(name);
            return s && s->commands.find(command) != s->commands.end();
          },
  };
  // The permission check runs between reading the command and reading the arguments.
  std::optional<acl::CallCheck> check;
  // The check runs as soon as the command name is read. A verdict other than Allowed fails the
  // parse with the check's message, so that refusal text is what the page's reply gets.
  auto call = bridge::parse_call(*raw, [&](std::string_view command) -> Status {
    ctx.command_key = command;
    check = acl::check_call(ctx);
    if (check->verdict == acl::Verdict::Allowed) return {};
    return fail(check->message);
  });
  // A BadKey verdict still means silence, even though the key comparison above already passed.
  if (check && check->verdict == acl::Verdict::BadKey) return false;
  if (!call) {
    reply(false, Json(call.error()));
    return true;
  }
  // Service and command are looked up by the names the check resolved, not by the raw text of the
  // message.
  const Service* service = find_service(check->service);
  const CommandHandler* handler = nullptr;
  if (service) {
    if (auto it = service->commands.find(check->command); it != service->commands.end()) handler = &it->second;
  }
  if (!handler) {
    reply(false, Json(acl::command_not_found(check->command)));
    return true;
  }
  // The page's callback is wrapped in a Reply; from here the dispatcher decides which thread
  // answers it.
  dispatcher_.dispatch(*this, *service, *handler,
                       Invocation{check->service, check->command, std::move(call->args), w.label,
                                  Reply(std::move(reply))});
  return true;
}

// A linear scan returning the first match; the builder keeps names unique.
const Service* AppHost::find_service(std::string_view name) const {
  for (const auto& s : services_)
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace trovana::shell
