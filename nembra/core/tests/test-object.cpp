/*
 * Exercises the NmbObject base type through three small concrete subclasses: generated names,
 * floating references, parent links, deep-notify, the object lock, flags and setting properties
 * from text. The widget subclass carries four properties; its accessors keep level in the instance
 * and the rest in file statics, so a test can look at what a setter stored without going through
 * the getter. Objects come out of construction floating, so a test either sinks the reference
 * itself or hands it to a parent. Where a tree is built, the test releases just its top object.
 */
#include <nmb/object.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

/* Concrete test types: NmbObject itself is abstract. */
typedef struct {
  // The parent instance has to come first: GObject uses one address for the whole inheritance
  // chain, and the accessors cast a GObject pointer straight to this struct to reach level.
  NmbObject parent;
  gint level;
} NmbTestWidget;
typedef struct {
  NmbObjectClass parent_class;
} NmbTestWidgetClass;
typedef struct {
  NmbObject parent;
} NmbTestBox;
typedef struct {
  NmbObjectClass parent_class;
} NmbTestBoxClass;
// This type exists for its name, which ends in a digit; that is the case where a counter glued
// straight onto the name would be ambiguous.
typedef struct {
  NmbObject parent;
} NmbTestX264;
typedef struct {
  NmbObjectClass parent_class;
} NmbTestX264Class;

// The macro generates nmb_test_widget_get_type and declares the class_init and init functions, so
// both must be defined further down even when they have nothing to do.
G_DEFINE_TYPE (NmbTestWidget, nmb_test_widget, NMB_TYPE_OBJECT)
G_DEFINE_TYPE (NmbTestBox, nmb_test_box, NMB_TYPE_OBJECT)
G_DEFINE_TYPE (NmbTestX264, nmb_test_x264, NMB_TYPE_OBJECT)

typedef enum { TEST_MODE_FAST = 0, TEST_MODE_SLOW = 1 } TestMode;
static GType test_mode_get_type ()
{
  // Zero is not a valid registered type, so it marks "not registered yet"; later calls return the
  // stored id, since a type name can be registered just once per process.
  static GType t = 0;
  if (!t) {
    // The array is static because GLib keeps pointing at it after registration, and the all-zero
    // last entry is what ends the list.
    static const GEnumValue values[] = {
        {TEST_MODE_FAST, "TEST_MODE_FAST", "fast"}, {TEST_MODE_SLOW, "TEST_MODE_SLOW", "slow"}, {0, NULL, NULL}};
    t = g_enum_register_static ("NmbTestObjectMode", values);
  }
  return t;
}

// GObject reserves property id 0, so PROP_0 fills that place and the real ids start at 1.
enum { PROP_0, PROP_LEVEL, PROP_MODE, PROP_LABEL, PROP_RATIO };
// The three statics are shared by all widgets, so the last write wins whichever instance it went
// through; level is the one value kept per object.
static TestMode widget_mode;
static std::string widget_label;
static gdouble widget_ratio;

// A std::string cannot be built from a null pointer, so a NULL label is stored as the text
// "(null)", and the getter then returns that text instead of NULL.
static void widget_set_property (GObject *o, guint id, const GValue *v, GParamSpec *)
{
  if (id == PROP_LEVEL)
    ((NmbTestWidget *)o)->level = g_value_get_int (v);
  else if (id == PROP_MODE)
    widget_mode = (TestMode)g_value_get_enum (v);
  else if (id == PROP_LABEL)
    widget_label = g_value_get_string (v) ? g_value_get_string (v) : "(null)";
  else if (id == PROP_RATIO)
    widget_ratio = g_value_get_double (v);
}
static void widget_get_property (GObject *o, guint id, GValue *v, GParamSpec *)
{
  if (id == PROP_LEVEL)
    g_value_set_int (v, ((NmbTestWidget *)o)->level);
  else if (id == PROP_MODE)
    g_value_set_enum (v, widget_mode);
  else if (id == PROP_LABEL)
    g_value_set_string (v, widget_label.c_str ());
  else if (id == PROP_RATIO)
    g_value_set_double (v, widget_ratio);
}
static void nmb_test_widget_class_init (NmbTestWidgetClass *k)
{
  GObjectClass *g = G_OBJECT_CLASS (k);
  // The accessors are assigned before the installs because GObject refuses to install a readable
  // or writable property on a class that lacks the matching accessor.
  g->set_property = widget_set_property;
  g->get_property = widget_get_property;
  // The range is used by the text conversion test: 42 and -3 fit, 1000 lies outside and is
  // expected to be refused.
  g_object_class_install_property (g, PROP_LEVEL, g_param_spec_int ("level", "", "", -100, 100, 0, G_PARAM_READWRITE));
  g_object_class_install_property (
      g, PROP_MODE, g_param_spec_enum ("mode", "", "", test_mode_get_type (), TEST_MODE_FAST, G_PARAM_READWRITE));
  g_object_class_install_property (g, PROP_LABEL, g_param_spec_string ("label", "", "", NULL, G_PARAM_READWRITE));
  g_object_class_install_property (g, PROP_RATIO,
                                   g_param_spec_double ("ratio", "", "", -1e9, 1e9, 0, G_PARAM_READWRITE));
}
// GObject zero-fills new instances, so level already starts at 0, the default in its param spec.
static void nmb_test_widget_init (NmbTestWidget *) {}
static void nmb_test_box_class_init (NmbTestBoxClass *) {}
static void nmb_test_box_init (NmbTestBox *) {}
static void nmb_test_x264_class_init (NmbTestX264Class *) {}
static void nmb_test_x264_init (NmbTestX264 *) {}

// Returns a floating reference. With no argument the first NULL is the value of "name" and the
// second ends the argument list; the object then gets a generated name, as
// DefaultNamesCountPerType expects.
static NmbObject *new_widget (const char *name = nullptr)
{
  return NMB_OBJECT (g_object_new (nmb_test_widget_get_type (), "name", name, NULL));
}

TEST (Object, DefaultNamesCountPerType)
{
  NmbObject *w1 = new_widget (), *w2 = new_widget ();
  NmbObject *b = NMB_OBJECT (g_object_new (nmb_test_box_get_type (), NULL));
  std::string n1 = NMB_OBJECT_NAME (w1), n2 = NMB_OBJECT_NAME (w2), nb = NMB_OBJECT_NAME (b);
  /* The prefix is the type name without "Nmb", lower case; each type has its own counter. */
  ASSERT_EQ (n1.rfind ("testwidget", 0), 0u) << n1;
  // "testwidget" has 10 characters, so substr (10) leaves the counter: testwidget4 and testwidget5
  // give 4 and 5. The two are compared with each other, not with fixed numbers, because other
  // tests in the same process also use up counter values.
  EXPECT_EQ (std::stoi (n2.substr (10)), std::stoi (n1.substr (10)) + 1);
  ASSERT_EQ (nb.rfind ("testbox", 0), 0u) << nb;
  EXPECT_NE (nb.find_first_of ("0123456789"), std::string::npos) << nb;
  // The objects are still floating here; sinking turns that reference into an ordinary one, which
  // the unref then drops.
  g_object_unref (g_object_ref_sink (w1));
  g_object_unref (g_object_ref_sink (w2));
  g_object_unref (g_object_ref_sink (b));
}

// "testx264-" has 9 characters, so the digits are looked for from index 9. That search also finds
// nothing wrong with an empty tail, hence the separate size check: testx264-0 passes with 10
// characters, a bare "testx264-" does not.
TEST (Object, DefaultNameSeparatesTrailingDigitFromCounter)
{
  NmbObject *x = NMB_OBJECT (g_object_new (nmb_test_x264_get_type (), NULL));
  std::string name = NMB_OBJECT_NAME (x);
  ASSERT_EQ (name.rfind ("testx264-", 0), 0u) << name;
  EXPECT_EQ (name.find_first_not_of ("0123456789", 9), std::string::npos) << name;
  EXPECT_GT (name.size (), 9u) << name;
  g_object_unref (g_object_ref_sink (x));
}

TEST (Object, ParentTakesFloatingReferenceAndSetsOnce)
{
  NmbObject *parent = NMB_OBJECT (g_object_ref_sink (new_widget ("parent")));
  NmbObject *child = new_widget ("child");
  EXPECT_TRUE (g_object_is_floating (child));
  ASSERT_TRUE (nmb_object_set_parent (child, parent));
  EXPECT_FALSE (g_object_is_floating (child));
  // One reference, not two: the parent took over the floating one instead of adding its own. A
  // second set_parent is refused even with the same parent.
  EXPECT_EQ (NMB_OBJECT_REFCOUNT_VALUE (child), 1);
  EXPECT_FALSE (nmb_object_set_parent (child, parent));

  NmbObject *got = nmb_object_get_parent (child);
  EXPECT_EQ (got, parent);
  // nmb_object_get_parent hands out a new reference, which must be given back or the parent would
  // outlive the test.
  g_object_unref (got);
  EXPECT_TRUE (nmb_object_has_as_parent (child, parent));

  /* A parented object keeps its name: the parent guarantees uniqueness. */
  EXPECT_FALSE (nmb_object_set_name (child, "other"));
  EXPECT_STREQ (NMB_OBJECT_NAME (child), "child");

  // Unparenting drops the parent's reference, so the test takes its own first: the count goes from
  // 1 to 2 and back to 1, and the child stays alive for the checks after it.
  g_object_ref (child);
  nmb_object_unparent (child);
  EXPECT_EQ (NMB_OBJECT_PARENT (child), nullptr);
  EXPECT_EQ (NMB_OBJECT_REFCOUNT_VALUE (child), 1);
  EXPECT_TRUE (nmb_object_set_name (child, "other"));
  g_object_unref (child);
  g_object_unref (parent);
}

TEST (Object, RefusesCycles)
{
  NmbObject *a = NMB_OBJECT (g_object_ref_sink (new_widget ("a")));
  NmbObject *b = new_widget ("b");
  ASSERT_TRUE (nmb_object_set_parent (b, a));
  // b already sits below a, so this would close a loop of two; the next call tries the shortest
  // loop, an object as its own parent.
  EXPECT_FALSE (nmb_object_set_parent (a, b));
  EXPECT_FALSE (nmb_object_set_parent (a, a));
  g_object_unref (a);
}

TEST (Object, PathStringAndAncestors)
{
  NmbObject *top = NMB_OBJECT (g_object_ref_sink (new_widget ("pipeline0")));
  NmbObject *mid = new_widget ("bin1");
  NmbObject *leaf = new_widget ("fakesink0");
  nmb_object_set_parent (mid, top);
  nmb_object_set_parent (leaf, mid);
  gchar *path = nmb_object_get_path_string (leaf);
  EXPECT_STREQ (path, "/pipeline0/bin1/fakesink0");
  g_free (path);
  EXPECT_TRUE (nmb_object_has_as_ancestor (leaf, top));
  // An object counts as its own ancestor, so callers that want strict ancestry must compare the
  // pointers themselves.
  EXPECT_TRUE (nmb_object_has_as_ancestor (leaf, leaf));
  EXPECT_FALSE (nmb_object_has_as_ancestor (top, leaf));
  g_object_unref (top);
}

struct DeepRecord {
  std::vector<std::pair<NmbObject *, std::string>> seen; /* (emitter, property) */
  NmbObject *orig = nullptr;
};

// self is the ancestor the handler is connected to and orig the object whose property changed;
// orig is overwritten on each call, so it shows the latest emission.
static void on_deep_notify (NmbObject *self, NmbObject *orig, GParamSpec *pspec, gpointer data)
{
  auto *r = static_cast<DeepRecord *> (data);
  r->seen.emplace_back (self, pspec->name);
  r->orig = orig;
}

TEST (Object, DeepNotifyReachesEveryAncestorWithOrigin)
{
  NmbObject *top = NMB_OBJECT (g_object_ref_sink (new_widget ("top")));
  NmbObject *mid = new_widget ("mid");
  NmbObject *leaf = new_widget ("leaf");
  nmb_object_set_parent (mid, top);
  nmb_object_set_parent (leaf, mid);
  DeepRecord rec;
  // top listens for one property through the signal detail, mid for all of them. Setting level
  // therefore gives two records, the nearest ancestor first, while setting label reaches mid
  // alone.
  g_signal_connect (top, "deep-notify::level", G_CALLBACK (on_deep_notify), &rec);
  g_signal_connect (mid, "deep-notify", G_CALLBACK (on_deep_notify), &rec);
  g_object_set (leaf, "level", 5, NULL);
  ASSERT_EQ (rec.seen.size (), 2u);
  EXPECT_EQ (rec.seen[0].first, mid);
  EXPECT_EQ (rec.seen[1].first, top);
  EXPECT_EQ (rec.seen[1].second, "level");
  EXPECT_EQ (rec.orig, leaf);

  /* The detail filters by property name. */
  rec.seen.clear ();
  g_object_set (leaf, "label", "x", NULL);
  ASSERT_EQ (rec.seen.size (), 1u);
  EXPECT_EQ (rec.seen[0].first, mid);
  g_object_unref (top);
}

TEST (Object, LockIsPlainMutexUsableWithCond)
{
  NmbObject *o = NMB_OBJECT (g_object_ref_sink (new_widget ()));
  GCond cond;
  g_cond_init (&cond);
  NMB_OBJECT_LOCK (o);
  /* A timed wait with the object lock: what sinks do while prerolled. */
  gint64 end = g_get_monotonic_time () + 1000;
  // The deadline is an absolute time, 1000 microseconds from now, so a spurious wakeup simply
  // waits again for what remains. Nothing signals the condition, so the loop ends by timing out.
  while (_nmb_cond_wait_until (&cond, NMB_OBJECT_GET_LOCK (o), end))
    ;
  NMB_OBJECT_UNLOCK (o);
  // The wait takes the mutex back before returning; a successful trylock shows that the single
  // unlock really left it free.
  EXPECT_TRUE (NMB_OBJECT_TRYLOCK (o));
  NMB_OBJECT_UNLOCK (o);
  g_cond_clear (&cond);
  g_object_unref (o);
}

TEST (Object, FlagsMacros)
{
  NmbObject *o = NMB_OBJECT (g_object_ref_sink (new_widget ()));
  const guint32 custom = NMB_OBJECT_FLAG_LAST << 1;
  NMB_OBJECT_FLAG_SET (o, custom);
  EXPECT_TRUE (NMB_OBJECT_FLAG_IS_SET (o, custom));
  EXPECT_FALSE (NMB_OBJECT_FLAG_IS_SET (o, NMB_OBJECT_FLAG_MAY_BE_LEAKED));
  NMB_OBJECT_FLAG_UNSET (o, custom);
  // The whole flag word is compared with zero, so a stray bit left by setting or clearing the
  // custom flag would show as well.
  EXPECT_EQ (NMB_OBJECT_FLAGS (o), 0u);
  g_object_unref (o);
}

TEST (Object, SetObjectArgReadsTextByPropertyType)
{
  NmbObject *o = NMB_OBJECT (g_object_ref_sink (new_widget ()));
  struct {
    const char *prop, *text;
    bool ok;
  } cases[] = {
      {"level", "42", true},
      {"level", "-3", true},
      {"level", "abc", false},
      {"level", "1000", false},
      {"mode", "slow", true},
      {"mode", "TEST_MODE_FAST", true},
      {"mode", "1", true},
      {"mode", "medium", false},
      {"label", "a b, c", true},
      {"label", "\"quoted \\\" text\"", true},
      {"ratio", "0.25", true},
      {"ratio", "1e3", true},
      {"no-such-property", "1", false},
  };
  // The rows share one object and check just the success value; the stored values are checked one
  // by one after the loop. An enum is accepted by nick, by full name or by number.
  for (auto &c : cases)
    EXPECT_EQ (nmb_util_set_object_arg (G_OBJECT (o), c.prop, c.text), c.ok) << c.prop << "=" << c.text;

  nmb_util_set_object_arg (G_OBJECT (o), "level", "7");
  EXPECT_EQ (((NmbTestWidget *)o)->level, 7);
  nmb_util_set_object_arg (G_OBJECT (o), "level", "not-a-number");
  EXPECT_EQ (((NmbTestWidget *)o)->level, 7) << "a failed set leaves the property alone";
  nmb_util_set_object_arg (G_OBJECT (o), "mode", "slow");
  EXPECT_EQ (widget_mode, TEST_MODE_SLOW);
  nmb_util_set_object_arg (G_OBJECT (o), "label", "\"quoted \\\" text\"");
  // The outer quotes are removed and the escaped quote inside becomes a plain one, while unquoted
  // text, even with spaces, is taken as it is.
  EXPECT_EQ (widget_label, "quoted \" text");
  nmb_util_set_object_arg (G_OBJECT (o), "label", "plain text");
  EXPECT_EQ (widget_label, "plain text");
  nmb_util_set_object_arg (G_OBJECT (o), "ratio", "1e3");
  EXPECT_DOUBLE_EQ (widget_ratio, 1000.0);
  g_object_unref (o);
}

TEST (Object, DefaultNamesAreUniqueAcrossThreads)
{
  // The class is made before the threads start: GLib publishes a new class to other threads
  // behind its own locks, which the thread checker cannot see, and the names are what this pins.
  g_type_class_unref (g_type_class_ref (nmb_test_box_get_type ()));
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> names (4);
  for (int t = 0; t < 4; t++)
    threads.emplace_back ([&names, t] {
      for (int i = 0; i < 100; i++) {
        NmbObject *o = NMB_OBJECT (g_object_ref_sink (g_object_new (nmb_test_box_get_type (), NULL)));
        names[t].push_back (NMB_OBJECT_NAME (o));
        g_object_unref (o);
      }
    });
  for (auto &th : threads)
    th.join ();
  std::set<std::string> all;
  for (auto &v : names)
    all.insert (v.begin (), v.end ());
  // The set drops duplicates, so 4 threads with 100 names each give 400 only if no name was handed
  // out twice; one repeat would make it 399.
  EXPECT_EQ (all.size (), 400u);
}
