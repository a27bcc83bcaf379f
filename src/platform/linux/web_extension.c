/* Loaded into every web process: delivers channel messages that the UI
 * process sends as user messages, so bytes reach the page as ArrayBuffers
 * without a detour through script text. */
#include <string.h>
#include <webkit2/webkit-web-extension.h>

static void call_page(JSCContext* js, const char* function, guint32 callback, gdouble index,
                      JSCValue* payload) {
  JSCValue* global = jsc_context_get_global_object(js);
  JSCValue* result = jsc_value_object_invoke_method(global, function, G_TYPE_UINT, callback, G_TYPE_DOUBLE,
                                                    index, JSC_TYPE_VALUE, payload, G_TYPE_NONE);
  if (result) g_object_unref(result);
  g_object_unref(global);
}

static gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer data) {
  (void)data;
  if (g_strcmp0(webkit_user_message_get_name(message), "drav-channel") != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(utbv)"))) return TRUE;
  guint32 callback = 0;
  guint64 index = 0;
  gboolean bytes = FALSE;
  GVariant* payload = NULL;
  g_variant_get(parameters, "(utbv)", &callback, &index, &bytes, &payload);
  JSCContext* js = g_object_get_data(G_OBJECT(page), "drav-main-frame-context");
  if (!js) {
    g_variant_unref(payload);
    return TRUE;
  }
  JSCValue* value = NULL;
  if (bytes && g_variant_is_of_type(payload, G_VARIANT_TYPE_BYTESTRING)) {
    /* Copied into memory of the engine's own: an ArrayBuffer over outside
     * memory turns off the engine's heap protection, which it refuses. */
    gsize size = 0;
    gconstpointer raw = g_variant_get_fixed_array(payload, &size, 1);
    JSCValue* array = jsc_value_new_typed_array(js, JSC_TYPED_ARRAY_UINT8, size);
    if (array) {
      gsize length = 0;
      memcpy(jsc_value_typed_array_get_data(array, &length), raw, size);
      value = jsc_value_typed_array_get_buffer(array);
      g_object_unref(array);
    }
    if (value) call_page(js, "__dravIpcDeliverBuffer", callback, (gdouble)index, value);
  } else if (!bytes && g_variant_is_of_type(payload, G_VARIANT_TYPE_STRING)) {
    value = jsc_value_new_from_json(js, g_variant_get_string(payload, NULL));
    if (value) call_page(js, "__dravIpcDeliverMessage", callback, (gdouble)index, value);
  }
  if (value) g_object_unref(value);
  g_variant_unref(payload);
  return TRUE;
}

static void on_page_created(WebKitWebExtension* extension, WebKitWebPage* page, gpointer data) {
  (void)extension;
  (void)data;
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), NULL);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("drav-extension-ready", NULL), NULL,
                                       NULL, NULL);
}

/* Each new document of a page's main frame: keep its script context. */
static void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                                     gpointer data) {
  (void)world;
  (void)data;
  if (!webkit_frame_is_main_frame(frame)) return;
  g_object_set_data_full(G_OBJECT(page), "drav-main-frame-context", webkit_frame_get_js_context(frame),
                         g_object_unref);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), NULL);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), NULL);
}
