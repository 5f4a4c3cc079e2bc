#pragma once
// Owning handles for the GLib, GTK and WebKit objects the shell keeps. Objects that GTK
// owns through its widget tree (the window, the web view once added) are not wrapped: the
// tree frees them.

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace corvia::shell {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept {
    if (object) g_object_unref(object);
  }
};
struct GErrorFree {
  void operator()(GError* error) const noexcept {
    if (error) g_error_free(error);
  }
};
struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using GCharPtr = std::unique_ptr<gchar, GFree>;

}  // namespace corvia::shell
