// Asks the user about a page's permission request in a small dialog.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace platform {

// Answers request when the user chooses; closing the dialog denies.
void ask_user(GtkWindow* parent, WebKitPermissionRequest* request, const std::string& page_url);

}  // namespace platform
