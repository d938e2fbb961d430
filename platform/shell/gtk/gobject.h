#pragma once
// Owners for the C handles of GLib, GTK and WebKit, so that every reference taken is given
// back exactly once, also on early returns.

#include <glib-object.h>
#include <webkit2/webkit2.h>

#include "platform/base/fd.h"
#include "platform/base/owner.h"

namespace vestrel::shell::gtk {

template <class T>
using GObjectPtr = Owner<T, g_object_unref, g_object_ref>;
using GCharPtr = Owner<char, g_free>;
using GErrorPtr = Owner<GError, g_error_free>;
using GBytesPtr = Owner<GBytes, g_bytes_unref, g_bytes_ref>;
using HashTablePtr = Owner<GHashTable, g_hash_table_unref, g_hash_table_ref>;
using MainLoopPtr = Owner<GMainLoop, g_main_loop_unref, g_main_loop_ref>;
using SoupHeadersPtr =
    Owner<SoupMessageHeaders, soup_message_headers_unref, soup_message_headers_ref>;
using ReplyPtr = Owner<WebKitScriptMessageReply, webkit_script_message_reply_unref,
                       webkit_script_message_reply_ref>;
using UserScriptPtr = Owner<WebKitUserScript, webkit_user_script_unref, webkit_user_script_ref>;
using ContentFilterPtr = Owner<WebKitUserContentFilter, webkit_user_content_filter_unref,
                               webkit_user_content_filter_ref>;

// Takes over a reference the caller already owns (a "transfer full" result).
template <class T>
GObjectPtr<T> Adopt(T* p) {
  return GObjectPtr<T>(p);
}
// Takes a new reference of its own.
template <class T>
GObjectPtr<T> Ref(T* p) {
  return GObjectPtr<T>::Share(p);
}

}  // namespace vestrel::shell::gtk
