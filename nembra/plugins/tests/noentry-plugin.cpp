// A shared object without the plug-in entry point.
extern "C" int nmb_not_a_plugin_symbol (void)
{
  return 42;
}
