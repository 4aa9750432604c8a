// A shared library that loads but offers no get_providers.
extern "C" int quorlax_e2e_not_a_plugin() { return 0; }
