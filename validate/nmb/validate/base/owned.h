/* Owning wrappers: a std::unique_ptr whose deleter is the free function of what it holds, so a
 * record is released once, on every path, without a hand-written deleter struct per type. */
#pragma once

#include <glib-object.h>
#include <nmb/nmb.h>

#include <memory>

namespace nmb::validate {

/* Calls @Free on a held pointer; std::unique_ptr never hands it a null one. */
template <auto Free>
struct Deleter {
  template <typename T>
  void operator() (T *p) const
  {
    Free (p);
  }
};

template <typename T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

/* GLib allocations. */
using GCharPtr = Owned<gchar, g_free>;
using StrvPtr = Owned<gchar *, g_strfreev>;
using ErrorPtr = Owned<GError, g_error_free>;
using KeyFilePtr = Owned<GKeyFile, g_key_file_unref>;
using UriPtr = Owned<GUri, g_uri_unref>;
using OptionContextPtr = Owned<GOptionContext, g_option_context_free>;
using PtrArrayPtr = Owned<GPtrArray, g_ptr_array_unref>;

/* A GObject reference, and a framework object reference (dropped through the framework so its
 * thread-checker annotations see the release). */
template <typename T>
using ObjectPtr = Owned<T, g_object_unref>;
template <typename T>
using NmbObjectPtr = Owned<T, nmb_object_unref>;

/* Framework records. The structure pointer is the framework's own nmb::StructurePtr. */
using CapsPtr = Owned<NmbCaps, nmb_caps_unref>;
using BufferPtr = Owned<NmbBuffer, nmb_buffer_unref>;
using EventPtr = Owned<NmbEvent, nmb_event_unref>;
using MessagePtr = Owned<NmbMessage, nmb_message_unref>;
using SamplePtr = Owned<NmbSample, nmb_sample_unref>;
using TagListPtr = Owned<NmbTagList, nmb_tag_list_unref>;
using IteratorPtr = Owned<NmbIterator, nmb_iterator_free>;

} // namespace nmb::validate
