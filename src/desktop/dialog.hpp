#pragma once
// The message-dialog service as pages see it: a page script that routes window.alert and
// window.confirm to the service's `message` and `confirm` commands. Pages of this program are not
// granted those commands, so alert returns at once and confirm's promise is rejected.
#include <string_view>

#include "shell/service.hpp"

namespace trovana::desktop {

[[nodiscard]] std::string_view dialog_page_script();

[[nodiscard]] shell::Service make_dialog_service();

}  // namespace trovana::desktop
