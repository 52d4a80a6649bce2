/*
 * Checks the SCTP send and receive metas through their public functions: registration, field
 * storage, defaults, copying and the refusal of arguments that are not buffers. Each test builds
 * its own buffers, held by a smart pointer that drops the reference at scope end, while the metas
 * are borrowed pointers that live as long as their buffer. The refusal test also captures the
 * library's critical warnings, since a NULL result alone would not show which check failed.
 */
#include <gtest/gtest.h>

#include <nmb/caps.h>
#include <nmb/sctp/sctpreceivemeta.h>
#include <nmb/sctp/sctpsendmeta.h>

#include <string>
#include <vector>

namespace {

// Lets unique_ptr give back its one buffer reference even when an ASSERT leaves the test early.
struct BufferDeleter {
  void operator() (NmbBuffer *b) const { nmb_buffer_unref (b); }
};
using BufferPtr = std::unique_ptr<NmbBuffer, BufferDeleter>;

/* Collects the critical warnings of the library's log domain for the lifetime of the fixture. */
class CriticalCollector {
public:
  CriticalCollector ()
  {
    // The handler keeps a raw pointer to this object, so the collector must stay at one address
    // while installed. messages_ is already constructed when the constructor body runs, and the
    // destructor removes the handler before messages_ goes away.
    id_ = g_log_set_handler ("Nembra-SCTP", G_LOG_LEVEL_CRITICAL, &CriticalCollector::on_log, this);
  }
  ~CriticalCollector () { g_log_remove_handler ("Nembra-SCTP", id_); }
  const std::vector<std::string> &messages () const { return messages_; }

private:
  static void on_log (const gchar *, GLogLevelFlags, const gchar *message, gpointer self)
  {
    // The message text belongs to GLib and is gone after the call, so a copy is stored.
    static_cast<CriticalCollector *> (self)->messages_.emplace_back (message);
  }
  guint id_ = 0;
  std::vector<std::string> messages_;
};

TEST (SctpMeta, ApiAndImplementationNamesAreRegisteredOnce)
{
  EXPECT_STREQ (g_type_name (nmb_sctp_receive_meta_api_get_type ()), "NmbSctpReceiveMetaAPI");
  EXPECT_STREQ (g_type_name (nmb_sctp_send_meta_api_get_type ()), "NmbSctpSendMetaAPI");
  const NmbMetaInfo *recv = nmb_sctp_receive_meta_get_info ();
  const NmbMetaInfo *send = nmb_sctp_send_meta_get_info ();
  ASSERT_NE (recv, nullptr);
  ASSERT_NE (send, nullptr);
  // Pointer equality shows that a second call returns the existing registration instead of making
  // a new one.
  EXPECT_EQ (recv, nmb_sctp_receive_meta_get_info ());
  EXPECT_EQ (send, nmb_sctp_send_meta_get_info ());
  EXPECT_EQ (recv, nmb_meta_get_info ("NmbSctpReceiveMeta"));
  EXPECT_EQ (send, nmb_meta_get_info ("NmbSctpSendMeta"));
  EXPECT_EQ (recv->api, nmb_sctp_receive_meta_api_get_type ());
  EXPECT_EQ (send->api, nmb_sctp_send_meta_api_get_type ());
  // 16 bytes of NmbMeta plus a 4-byte ppid make 20, which 8-byte alignment rounds up to 24; the
  // send meta's four fields fill 32 exactly.
  EXPECT_EQ (recv->size, 24u);
  EXPECT_EQ (send->size, 32u);
  // The fields are plain numbers that own nothing, so neither meta needs a free function.
  EXPECT_EQ (recv->free_func, nullptr);
  EXPECT_EQ (send->free_func, nullptr);
  const gchar *const *tags = nmb_meta_api_type_get_tags (recv->api);
  // A type without tags may be reported as no array or as an empty one; both are accepted.
  EXPECT_TRUE (tags == nullptr || tags[0] == nullptr);
}

TEST (SctpMeta, AddStoresExactlyTheGivenFieldsOverTheDefaults)
{
  BufferPtr buf (nmb_buffer_new ());
  NmbSctpSendMeta *send =
      nmb_sctp_buffer_add_send_meta (buf.get (), 51, FALSE, NMB_SCTP_SEND_META_PARTIAL_RELIABILITY_NONE, 0);
  ASSERT_NE (send, nullptr);
  // 51 and FALSE differ from the init defaults 0 and TRUE, so these two checks prove that the
  // arguments were written.
  EXPECT_EQ (send->ppid, 51u);
  EXPECT_FALSE (send->ordered);
  EXPECT_EQ (send->pr, NMB_SCTP_SEND_META_PARTIAL_RELIABILITY_NONE);
  EXPECT_EQ (send->pr_param, 0u);

  NmbSctpReceiveMeta *recv = nmb_sctp_buffer_add_receive_meta (buf.get (), 53);
  ASSERT_NE (recv, nullptr);
  EXPECT_EQ (recv->ppid, 53u);
  // Both metas sit on one buffer, and each lookup finds its own by API type; adding the second
  // leaves the first in place.
  EXPECT_EQ (nmb_sctp_buffer_get_send_meta (buf.get ()), send);
  EXPECT_EQ (nmb_sctp_buffer_get_receive_meta (buf.get ()), recv);
}

TEST (SctpMeta, DefaultsComeFromInitWhenAddedGenerically)
{
  BufferPtr buf (nmb_buffer_new ());
  // Goes around the typed add function, so what is read below was set by the init callback alone.
  auto *send =
      reinterpret_cast<NmbSctpSendMeta *> (nmb_buffer_add_meta (buf.get (), nmb_sctp_send_meta_get_info (), nullptr));
  ASSERT_NE (send, nullptr);
  EXPECT_EQ (send->ppid, 0u);
  EXPECT_TRUE (send->ordered);
  EXPECT_EQ (send->pr, NMB_SCTP_SEND_META_PARTIAL_RELIABILITY_NONE);
  EXPECT_EQ (send->pr_param, 0u);
  auto *recv = reinterpret_cast<NmbSctpReceiveMeta *> (
      nmb_buffer_add_meta (buf.get (), nmb_sctp_receive_meta_get_info (), nullptr));
  ASSERT_NE (recv, nullptr);
  EXPECT_EQ (recv->ppid, 0u);
}

TEST (SctpMeta, CopiedBufferCarriesBothMetasWithTheirFields)
{
  BufferPtr buf (nmb_buffer_new_allocate (nullptr, 16, nullptr));
  // An unknown policy value passes through untouched.
  const auto odd_pr = static_cast<NmbSctpSendMetaPartiallyReliability> (7);
  // All four values differ from the defaults, so a transform that attached a meta but forgot a
  // field would be caught. The two PPIDs also need the full unsigned 32-bit range.
  ASSERT_NE (nmb_sctp_buffer_add_send_meta (buf.get (), 0xdeadbeefu, FALSE, odd_pr, 12345), nullptr);
  ASSERT_NE (nmb_sctp_buffer_add_receive_meta (buf.get (), 0xfffffffeu), nullptr);

  BufferPtr copy (nmb_buffer_copy (buf.get ()));
  ASSERT_TRUE (copy);
  NmbSctpSendMeta *send = nmb_sctp_buffer_get_send_meta (copy.get ());
  NmbSctpReceiveMeta *recv = nmb_sctp_buffer_get_receive_meta (copy.get ());
  ASSERT_NE (send, nullptr);
  ASSERT_NE (recv, nullptr);
  // The copy must have a meta of its own, not a pointer to the one on the source buffer.
  EXPECT_NE (send, nmb_sctp_buffer_get_send_meta (buf.get ()));
  EXPECT_EQ (send->ppid, 0xdeadbeefu);
  EXPECT_FALSE (send->ordered);
  EXPECT_EQ (send->pr, odd_pr);
  EXPECT_EQ (send->pr_param, 12345u);
  EXPECT_EQ (recv->ppid, 0xfffffffeu);

  // A copy of the copy still carries them: the transform attaches real metas, not views.
  BufferPtr again (nmb_buffer_copy (copy.get ()));
  ASSERT_NE (nmb_sctp_buffer_get_send_meta (again.get ()), nullptr);
  EXPECT_EQ (nmb_sctp_buffer_get_send_meta (again.get ())->pr_param, 12345u);
  EXPECT_EQ (nmb_sctp_buffer_get_receive_meta (again.get ())->ppid, 0xfffffffeu);
}

TEST (SctpMeta, NonBufferIsRefusedWithTheCheckNamed)
{
  CriticalCollector log;
  NmbCaps *caps = nmb_caps_new_empty ();
  EXPECT_EQ (nmb_sctp_buffer_add_receive_meta (nullptr, 1), nullptr);
  // A live object of another type passes a plain null test, so this call reaches the type check
  // that the null pointer above does not need.
  EXPECT_EQ (nmb_sctp_buffer_add_send_meta (reinterpret_cast<NmbBuffer *> (caps), 1, TRUE,
                                            NMB_SCTP_SEND_META_PARTIAL_RELIABILITY_NONE, 0),
             nullptr);
  nmb_caps_unref (caps);
  // One warning per refused call, in call order: index 0 is the receive call, index 1 the send
  // call.
  ASSERT_EQ (log.messages ().size (), 2u);
  EXPECT_NE (log.messages ()[0].find ("nmb_sctp_buffer_add_receive_meta"), std::string::npos);
  EXPECT_NE (log.messages ()[0].find ("NMB_IS_BUFFER (buffer)"), std::string::npos);
  EXPECT_NE (log.messages ()[1].find ("nmb_sctp_buffer_add_send_meta"), std::string::npos);
  EXPECT_NE (log.messages ()[1].find ("NMB_IS_BUFFER (buffer)"), std::string::npos);
}

} // namespace
