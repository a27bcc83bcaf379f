#include "platform/linux/permission_dialog.hpp"

#include "url/url.hpp"

namespace platform {
namespace {

const char* describe(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) return "share your screen";
    const bool audio = webkit_user_media_permission_is_for_audio_device(media);
    const bool video = webkit_user_media_permission_is_for_video_device(media);
    if (audio && video) return "use your camera and microphone";
    return video ? "use your camera" : "use your microphone";
  }
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return "see your audio and video devices";
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return "show notifications";
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return "read your clipboard";
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return "know your location";
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return "lock your pointer";
  return "use a feature of this computer";
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<WebKitPermissionRequest*>(data);
  if (response == GTK_RESPONSE_ACCEPT)
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  g_object_unref(request);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void ask_user(GtkWindow* parent, WebKitPermissionRequest* request, const std::string& page_url) {
  auto parsed = url::parse(page_url);
  std::string who = parsed ? parsed->origin() : std::string();
  if (who.empty() || who == "null") who = "This page";
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                             "%s wants to %s.", who.c_str(), describe(request));
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Deny", GTK_RESPONSE_REJECT, "Allow", GTK_RESPONSE_ACCEPT,
                         nullptr);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), g_object_ref(request));
  gtk_widget_show(dialog);
}

}  // namespace platform
